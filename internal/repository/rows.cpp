/*
 * Turns the text of query results into record fields, and record fields into statement parameters.
 * The readers check for NULL before touching a cell's text and settle on a fallback there, so
 * callers get a plain value or an empty optional; SumAt alone reports a parse failure as an error.
 * The writers produce RFC 3339 text or JSON arrays that the SQL casts back. SortClause builds the
 * one piece of SQL text here, from fixed word lists. The functions keep no state beyond those
 * lists, which are built on first use.
 */
#include "internal/repository/rows.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <cctype>
#include <set>

#include "pkg/json/writer.hpp"

namespace repository::rows {

// The sign is taken off first and applied to the finished total, because seconds alone would lose
// it: "-0.25" has secs 0, and -0 is 0.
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
    // At most nine digits are read and shorter fractions are padded to nanoseconds: ".5" gives 5,
    // then 500000000. Further digits are dropped.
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

// NULL becomes the default time, the same value OrNow treats as unset; use OptTime where the two
// must stay distinct.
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
  return money::Money::Parse(r.Text(row, col), money::Excess::kRoundHalfAwayFromZero)
      .value_or(money::Money{});
}

Result<money::Money> SumAt(const pg::Rows& r, int row, int col) {
  if (r.IsNull(row, col))
    return money::Money{};
  // Parsed without a rounding mode, and a failure is returned with the offending text instead of
  // turning into zero as in MoneyAt.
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
  // Malformed JSON and non-arrays read as no list, like NULL. Array elements that are not strings
  // are skipped, and "[]" gives a present but empty list.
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

// A missing key and a value of another type both read as "".
std::string Member(const boost::json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string())
    return "";
  return std::string(v->get_string());
}

namespace {

// Runs of spaces yield no empty words. The lists passed in are split over adjacent literals, so
// each piece but the last must end in a space or two column names would merge.
std::set<std::string, std::less<>> Words(std::string_view list) {
  std::set<std::string, std::less<>> words;
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find(' ', at);
    if (end == std::string_view::npos)
      end = list.size();
    if (end > at)
      words.emplace(list.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// The columns a page may be sorted by: every column the table had when lists learned sorting.
// A column added by a later migration is sortable once it is named here.
const std::set<std::string, std::less<>>& SortableColumns(std::string_view table) {
  static const auto kProducts = Words(
      "id store_id name sku description price cost_price stock_quantity low_stock_threshold "
      "category image_url weight unit is_active allow_backorder created_at updated_at slug "
      "compare_at_price sub_category tags images dimensions status has_variants seo");
  static const auto kOrders = Words(
      "id store_id order_number customer_name customer_email customer_phone customer_address "
      "subtotal tax_amount discount_amount total_amount status payment_status notes source "
      "created_at updated_at paid_at shipped_at delivered_at customer_id shipping_amount "
      "payment_method payment_ref customer_notes invoice_id shipping_info metadata confirmed_at "
      "completed_at cancelled_at stock_released_at");
  static const std::set<std::string, std::less<>> kNone;
  if (table == "products")
    return kProducts;
  if (table == "orders")
    return kOrders;
  return kNone;
}

}  // namespace

std::string SortClause(const std::string& table, const std::string& sort_by,
                       const std::string& sort_dir) {
  auto lower = [](std::string v) {
    // tolower is undefined for negative char values, hence the unsigned char parameter.
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    return v;
  };
  std::string column = "created_at";
  const std::string wanted = lower(sort_by);
  // A column name cannot be a bound parameter, so only a name found in the set is used. For
  // products, "Price" and "ASC" give "price asc"; "colour" and "up" give "created_at desc".
  if (SortableColumns(table).contains(wanted))
    column = wanted;
  const std::string dir = lower(sort_dir);
  return column + " " + (dir == "asc" || dir == "desc" ? dir : std::string("desc"));
}

domain::Time OrNow(domain::Time t) {
  return t == domain::Time{} ? timeutil::Now() : t;
}

// An empty list gives "[]", not NULL as TextListParam does.
std::string IdsJSON(const std::vector<std::string>& ids) {
  json::Writer w;
  w.BeginArray();
  for (const auto& id : ids)
    w.String(id);
  w.EndArray();
  return w.Take();
}

}  // namespace repository::rows
