#include "internal/repository/rows.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <cctype>

#include "internal/repository/schema.hpp"
#include "pkg/json/writer.hpp"

namespace repository::rows {

domain::Time EpochToTime(std::string_view text) {
  bool negative = false;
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
    for (; digits < 9; ++digits)
      nanos *= 10;
  }
  const int64_t total = secs * 1000000000LL + nanos;
  return domain::Time(std::chrono::nanoseconds(negative ? -total : total));
}

std::optional<domain::Time> OptTime(const pg::Rows& r, int row, int col) {
  if (r.IsNull(row, col))
    return std::nullopt;
  return EpochToTime(r.Text(row, col));
}

domain::Time TimeAt(const pg::Rows& r, int row, int col) {
  return OptTime(r, row, col).value_or(domain::Time{});
}

std::string TimeParam(domain::Time t) {
  return timeutil::RFC3339Nano(t, true);
}

std::optional<std::string> OptTimeParam(const std::optional<domain::Time>& t) {
  if (!t)
    return std::nullopt;
  return TimeParam(*t);
}

money::Money MoneyAt(const pg::Rows& r, int row, int col) {
  if (r.IsNull(row, col))
    return {};
  return money::Money::Parse(r.Text(row, col), money::Excess::RoundHalfAwayFromZero)
      .value_or(money::Money{});
}

Result<money::Money> SumAt(const pg::Rows& r, int row, int col) {
  if (r.IsNull(row, col))
    return money::Money{};
  auto sum = money::Money::Parse(r.Text(row, col));
  if (!sum)
    return FailWrap("sum " + std::string(r.Text(row, col)), sum.error());
  return *sum;
}

std::optional<std::vector<std::string>> TextList(const pg::Rows& r, int row, int col) {
  if (r.IsNull(row, col))
    return std::nullopt;
  boost::system::error_code ec;
  const auto v = boost::json::parse(r.Text(row, col), ec);
  if (ec || !v.is_array())
    return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v.get_array()) {
    if (e.is_string())
      out.emplace_back(e.get_string());
  }
  return out;
}

std::optional<std::string> TextListParam(const std::optional<std::vector<std::string>>& list) {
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
  return std::move(v.get_object());
}

std::string Member(const boost::json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string())
    return "";
  return std::string(v->get_string());
}

std::string SortClause(const std::string& table, const std::string& sortBy,
                       const std::string& sortDir) {
  auto lower = [](std::string v) {
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    return v;
  };
  std::string column = "created_at";
  const std::string wanted = lower(sortBy);
  for (const auto& t : Tables()) {
    if (t.name != table)
      continue;
    for (const auto& c : t.columns) {
      if (c.name == wanted)
        column = c.name;
    }
  }
  const std::string dir = lower(sortDir);
  return column + " " + (dir == "asc" || dir == "desc" ? dir : std::string("desc"));
}

domain::Time OrNow(domain::Time t) {
  return t == domain::Time{} ? timeutil::Now() : t;
}

std::string IdsJSON(const std::vector<std::string>& ids) {
  json::Writer w;
  w.BeginArray();
  for (const auto& id : ids)
    w.String(id);
  w.EndArray();
  return w.Take();
}

}  // namespace repository::rows
