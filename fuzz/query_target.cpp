#include "fuzz/targets.hpp"
#include "internal/core/ports/requests.hpp"
#include "internal/platform/area.hpp"
#include "pkg/http/query.hpp"

namespace fuzz {

// Query strings: decoding, lookup, and the paging parameters of list requests.
void Query(std::string_view data) {
  (void)http::ParseQuery(data);
  (void)http::QueryValue(data, "search");
  (void)http::PercentDecode(data, true, false);
  (void)http::PercentDecode(data, false, true);
  (void)ports::PaginationParams::FromQuery(data);
  const auto paging = handler::PagingFromQuery(data);
  Check(paging.page >= 1 && paging.page_size >= 1, "the effective page and size are positive");
}

}  // namespace fuzz
