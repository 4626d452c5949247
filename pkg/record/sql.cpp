/*
 * Converts single values between database text, JSON members and C++ types for the record
 * templates. The cell readers check for NULL before they use a cell's text, and the parameter
 * functions go the other way, with nullopt standing for NULL. The detail functions read members of
 * a parsed document, where a null pointer means an absent member. JSON that does not parse or has
 * the wrong kind gives an empty, absent or zero value instead of an error.
 */
#include "pkg/record/sql.hpp"

#include <boost/json/parse.hpp>

#include "pkg/json/writer.hpp"

namespace record {
namespace cell {

timeutil::Time EpochToTime(std::string_view text) {
  bool negative = false;
  // The sign comes off first and is applied to the whole total, so the fraction follows it: "-1.5"
  // becomes -1500000000 nanoseconds, not -1 s plus 0.5 s.
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  int64_t secs = 0, nanos = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] != '.'; ++i)
    secs = secs * 10 + (text[i] - '0');
  if (i < text.size()) {
    int digits = 0;
    for (++i; i < text.size() && digits < 9; ++i, ++digits)
      nanos = nanos * 10 + (text[i] - '0');
    // Pads the fraction to nine digits: ".25" reads as 25 and grows to 250000000. Digits after the
    // ninth are ignored.
    for (; digits < 9; ++digits)
      nanos *= 10;
  }
  const int64_t total = secs * 1000000000LL + nanos;
  return timeutil::Time(std::chrono::nanoseconds(negative ? -total : total));
}

std::optional<timeutil::Time> OptTime(const pg::Rows& r, int row, int col) {
  if (r.IsNull(row, col))
    return std::nullopt;
  return EpochToTime(r.Text(row, col));
}

timeutil::Time TimeAt(const pg::Rows& r, int row, int col) {
  return OptTime(r, row, col).value_or(timeutil::Time{});
}

std::string TimeParam(timeutil::Time t) {
  return timeutil::RFC3339Nano(t, true);
}

std::optional<std::string> OptTimeParam(const std::optional<timeutil::Time>& t) {
  if (!t)
    return std::nullopt;
  return TimeParam(*t);
}

money::Money MoneyAt(const pg::Rows& r, int row, int col) {
  if (r.IsNull(row, col))
    return {};
  return money::Money::Parse(r.Text(row, col), money::Excess::kRoundHalfAwayFromZero)
      .value_or(money::Money{});
}

std::optional<std::vector<std::string>> TextList(const pg::Rows& r, int row, int col) {
  if (r.IsNull(row, col))
    return std::nullopt;
  boost::system::error_code ec;
  const auto v = boost::json::parse(r.Text(row, col), ec);
  if (ec || !v.is_array())
    return std::nullopt;
  std::vector<std::string> out;
  // Elements that are not strings, such as a null, are dropped, so the result can be shorter than
  // the array. "[]" gives a present but empty list.
  for (const auto& e : v.get_array()) {
    if (e.is_string())
      out.emplace_back(e.get_string());
  }
  return out;
}

std::optional<std::string> TextListParam(const std::optional<std::vector<std::string>>& list) {
  // An empty list is written as NULL, so it reads back as absent, not as empty.
  if (!list || list->empty())
    return std::nullopt;
  json::Writer w;
  w.BeginArray();
  for (const auto& s : *list)
    w.String(s);
  w.EndArray();
  return w.Take();
}

boost::json::object JsonObject(const pg::Rows& r, int row, int col) {
  if (r.IsNull(row, col))
    return {};
  boost::system::error_code ec;
  auto v = boost::json::parse(r.Text(row, col), ec);
  if (ec || !v.is_object())
    return {};
  // The move hands over the parsed object instead of copying it; v is local and ends here.
  return std::move(v.get_object());
}

boost::json::array JsonArray(const pg::Rows& r, int row, int col) {
  if (r.IsNull(row, col))
    return {};
  boost::system::error_code ec;
  auto v = boost::json::parse(r.Text(row, col), ec);
  if (ec || !v.is_array())
    return {};
  return std::move(v.get_array());
}

}  // namespace cell

namespace detail {

std::string Qualified(std::string_view alias, std::string_view column) {
  if (alias.empty())
    return std::string(column);
  return std::string(alias) + "." + std::string(column);
}

// The result views the string inside v, so it must not outlive the document. An absent member and
// one that is not a string both read as empty.
std::string_view TextOf(const boost::json::value* v) {
  if (v == nullptr || !v->is_string())
    return {};
  return v->get_string();
}

std::optional<timeutil::Time> TimeOf(const boost::json::value* v) {
  const std::string_view text = TextOf(v);
  if (text.empty())
    return std::nullopt;
  return timeutil::ParseRFC3339(std::string(text));
}

money::Money AmountOf(const boost::json::value* v) {
  if (v == nullptr)
    return {};
  // Starts at zero, which stays the answer for kinds without a branch, such as a bool or null.
  Result<money::Money> amount = money::Money{};
  // The parser gives 12.5 as a double and 12 as an int64, so both need a branch.
  if (v->is_double())
    amount = money::Money::FromJSONNumber(v->get_double());
  else if (v->is_int64())
    amount = money::Money::FromJSONInteger(v->get_int64());
  else if (v->is_string())
    amount = money::Money::Parse(v->get_string(), money::Excess::kRoundHalfAwayFromZero);
  return amount.value_or(money::Money{});
}

int64_t IntOf(const boost::json::value* v) {
  if (v == nullptr)
    return 0;
  if (v->is_int64())
    return v->get_int64();
  // An unsigned value is taken only if it fits: 9223372036854775808 is one too large and reads as
  // 0, as does a double such as 3.0.
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v->get_uint64());
  return 0;
}

}  // namespace detail
}  // namespace record
