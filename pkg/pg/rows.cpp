/*
 * Turns doubles into parameter text and result text back into numbers.
 */
#include "pkg/pg/rows.hpp"

#include <cstdlib>

namespace pg {

std::optional<std::string> detail::ToParam(double v) {
  char buf[64];
  // Shortest text that reads back as the same double: 0.1 gives "0.1".
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

int64_t Rows::Int(int r, int c) const {
  const auto t = Text(r, c);
  int64_t v = 0;
  // NULL arrives as empty text, which leaves v at 0.
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

double Rows::Double(int r, int c) const {
  // Numeric and float columns come as plain decimal text.
  const std::string t(Text(r, c));
  return std::strtod(t.c_str(), nullptr);
}

int64_t Rows::Affected() const {
  if (!res_)
    return 0;
  const char* n = PQcmdTuples(res_.get());
  // A command without a row count gives "", hence 0.
  return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}

}  // namespace pg
