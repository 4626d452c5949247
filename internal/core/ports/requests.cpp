#include "internal/core/ports/requests.hpp"

#include <cerrno>
#include <cstdlib>

#include "pkg/http/query.hpp"

namespace ports {

Result<PaginationParams> PaginationParams::FromQuery(std::string_view raw_query) {
  PaginationParams p;
  auto integer = [&](const char* key, int64_t& out) -> Result<> {
    const auto v = http::QueryValue(raw_query, key);
    if (!v || v->empty())
      return {};
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(v->c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v->front() == ' ' || v->front() == '\t') {
      return Fail("strconv.ParseInt: parsing \"" + *v +
                  "\": " + (errno == ERANGE ? "value out of range" : "invalid syntax"));
    }
    out = n;
    return {};
  };
  if (auto r = integer("page", p.page); !r)
    return Fail(r.error());
  if (auto r = integer("page_size", p.page_size); !r)
    return Fail(r.error());
  p.sort_by = http::QueryValue(raw_query, "sort_by").value_or("");
  p.sort_dir = http::QueryValue(raw_query, "sort_dir").value_or("");
  p.search = http::QueryValue(raw_query, "search").value_or("");
  return p;
}

}  // namespace ports
