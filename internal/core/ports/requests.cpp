/*
 * Parses raw URL query strings into typed filters and report periods. PaginationParams looks up
 * its keys one by one, while the other parsers walk the pairs of the query, where unknown keys are
 * ignored and an empty value counts as not given. Numbers and days go through the small helpers,
 * which return no value instead of an error; the parser then names the offending key. The first
 * bad value ends the parse, so a caller gets either a complete result or one error.
 */
#include "internal/core/ports/requests.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "pkg/http/query.hpp"
#include "pkg/json/binder.hpp"

namespace ports {

Result<PaginationParams> PaginationParams::FromQuery(std::string_view raw_query) {
  PaginationParams p;
  // A missing or empty key leaves the target untouched, so the default of the struct stands. The
  // sign is not restricted: page=-3 comes out as -3.
  auto integer = [&](const char* key, int64_t& out) -> Result<> {
    const auto v = http::QueryValue(raw_query, key);
    if (!v || v->empty())
      return {};
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would reject a good number.
    errno = 0;
    const long long n = std::strtoll(v->c_str(), &end, 10);
    // Three separate refusals: errno catches overflow, *end catches leftovers such as the x in
    // 12x, and the front test catches leading blanks, which strtoll would skip.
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
  // Taken as sent, without a check against known columns or directions; an absent key gives empty
  // text.
  p.sort_by = http::QueryValue(raw_query, "sort_by").value_or("");
  p.sort_dir = http::QueryValue(raw_query, "sort_dir").value_or("");
  p.search = http::QueryValue(raw_query, "search").value_or("");
  return p;
}

}  // namespace ports

namespace ports {
namespace {

// A whole number in [min, max], digits only.
std::optional<int64_t> BoundedInt(const std::string& text, int64_t min, int64_t max) {
  // INT64_MAX has 19 digits, so longer text is refused before conversion. Signs and blanks fail
  // the digit test, while leading zeros pass, which the date parts need: 05 gives 5.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const int64_t n = std::strtoll(text.c_str(), nullptr, 10);
  if (n < min || n > max)
    return std::nullopt;
  return n;
}

// "YYYY-MM-DD" as the start of that day in UTC.
std::optional<timeutil::Time> DateStart(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-')
    return std::nullopt;
  const auto year = BoundedInt(text.substr(0, 4), 1, 9999);
  const auto month = BoundedInt(text.substr(5, 2), 1, 12);
  const auto day = BoundedInt(text.substr(8, 2), 1, 31);
  if (!year || !month || !day)
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // The ranges above let day 31 through for any month; this refuses dates the calendar lacks, such
  // as 2023-02-29, and keeps 2024-02-29.
  if (!date.ok())
    return std::nullopt;
  // sys_days counts days since 1970-01-01, so 2024-01-01 is 19723 days, or 1704067200 seconds.
  return timeutil::FromUnix(std::chrono::sys_days(date).time_since_epoch().count() * 86400);
}

// "YYYY-MM-DD" as a calendar day.
std::optional<std::chrono::sys_days> Day(const std::string& text) {
  const auto start = DateStart(text);
  if (!start)
    return std::nullopt;
  // The start is already midnight UTC, so the floor drops nothing and only changes the type to
  // whole days.
  return std::chrono::floor<std::chrono::days>(*start);
}

// The reverse of Day: zero padding keeps the fixed positions that DateStart expects.
std::string DayText(std::chrono::sys_days day) {
  const std::chrono::year_month_day d{day};
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return out;
}

}  // namespace

Result<MovementFilter> MovementFilter::FromQuery(std::string_view raw_query) {
  MovementFilter f;
  for (auto& [key, value] : http::ParseQuery(raw_query)) {
    auto bad = [&key] { return Fail(errors::InvalidArgument("invalid " + key)); };
    if (value.empty())
      continue;
    if (key == "page" || key == "page_size" || key == "after") {
      const auto n = BoundedInt(value, 1, key == "page_size" ? 100 : INT64_MAX);
      if (!n)
        return bad();
      if (key == "page")
        f.page = *n;
      else if (key == "page_size")
        f.page_size = *n;
      else
        f.after = n;
    } else if (key == "from" || key == "to") {
      // A full timestamp is stored as an instant; a bare day is only checked and kept as text, so
      // no time zone is settled here. The two ends may use different forms.
      if (const auto t = timeutil::ParseRFC3339(value)) {
        (key == "from" ? f.from : f.to) = *t;
      } else if (DateStart(value)) {
        (key == "from" ? f.from_day : f.to_day) = value;
      } else {
        return bad();
      }
    } else if (key == "order_id") {
      if (!json::IsUUIDText(value))
        return bad();
      f.order_id = value;
    } else if (key == "reason") {
      f.reason = value;
    }
  }
  return f;
}

Result<InvoiceFilter> InvoiceFilter::FromQuery(std::string_view raw_query) {
  InvoiceFilter f;
  for (auto& [key, value] : http::ParseQuery(raw_query)) {
    auto bad = [&key] { return Fail(errors::InvalidArgument("invalid " + key)); };
    if (value.empty())
      continue;
    if (key == "page" || key == "page_size") {
      const auto n = BoundedInt(value, 1, key == "page_size" ? 100 : INT64_MAX);
      if (!n)
        return bad();
      (key == "page" ? f.page : f.page_size) = *n;
    } else if (key == "from" || key == "to") {
      // Only a bare day is accepted here, unlike in MovementFilter: a timestamp fails the length
      // test.
      if (!DateStart(value))
        return bad();
      (key == "from" ? f.from : f.to) = value;
    } else if (key == "order_id") {
      if (!json::IsUUIDText(value))
        return bad();
      f.order_id = value;
    } else if (key == "kind") {
      if (value != "invoice" && value != "credit_note")
        return bad();
      f.kind = value;
    }
  }
  return f;
}

Result<ReportQuery> ReportQuery::FromQuery(std::string_view raw_query) {
  ReportQuery q;
  for (auto& [key, value] : http::ParseQuery(raw_query)) {
    auto bad = [&key] { return Fail(errors::InvalidArgument("invalid " + key)); };
    if (value.empty())
      continue;
    if (key == "from" || key == "to") {
      if (!Day(value))
        return bad();
      (key == "from" ? q.from : q.to) = value;
    } else if (key == "interval") {
      if (value != "day" && value != "week" && value != "month")
        return bad();
      q.interval = value;
    } else if (key == "compare") {
      if (value != "previous")
        return bad();
      q.compare_previous = true;
    } else if (key == "limit") {
      const auto n = BoundedInt(value, 1, 100);
      if (!n)
        return bad();
      q.limit = *n;
    }
  }
  // Checked after the loop because the keys may come in either order. Day gives nothing for empty
  // text, so a missing end is caught here as well.
  const auto first = Day(q.from), last = Day(q.to);
  if (!first || !last)
    return Fail(errors::InvalidArgument("from and to are required"));
  // Both ends count: 2024-03-01 to 2024-03-31 is 30 + 1 = 31 days, and a single day is 1. A result
  // below 1 means the ends are reversed.
  const auto days = (*last - *first).count() + 1;
  if (days < 1)
    return Fail(errors::InvalidArgument("to is before from"));
  if (days > kMaxDays)
    return Fail(errors::InvalidArgument("the period is longer than three years"));
  return q;
}

// Gives the period of equal length that ends the day before this one starts, keeping the other
// settings. The comparison flag is cleared so that the result does not ask for a comparison of its
// own.
ReportQuery ReportQuery::Previous() const {
  const auto first = Day(from), last = Day(to);
  ReportQuery previous = *this;
  previous.compare_previous = false;
  if (!first || !last)
    return previous;  // not a period FromQuery gives
  // For 2024-03-01 to 2024-03-31 the length is 31 days, giving 2024-01-30 to 2024-02-29: equal in
  // days, not the calendar month before.
  const auto length = *last - *first + std::chrono::days(1);
  previous.from = DayText(*first - length);
  previous.to = DayText(*first - std::chrono::days(1));
  return previous;
}

}  // namespace ports
