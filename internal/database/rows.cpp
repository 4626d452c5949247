/*
 * Helpers the repositories share for turning rows into values and for building SQL text. The
 * clause builders keep caller input out of the statement: SortClause admits a column name only if
 * it is in a fixed set, and NewestFirstAfter passes values as numbered parameters. LikeLiteral and
 * IdsJSON prepare text meant to travel as a parameter value.
 */
#include "internal/database/rows.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <cctype>
#include <set>

#include "pkg/json/writer.hpp"

namespace repository::rows {

// NULL reads as zero, which is what SQL's SUM gives over no rows. Text that does not parse as
// money becomes an error quoting that text.
Result<money::Money> SumAt(const pg::Rows& r, int row, int col) {
  if (r.IsNull(row, col))
    return money::Money{};
  auto sum = money::Money::Parse(r.Text(row, col));
  if (!sum)
    return FailWrap("sum " + std::string(r.Text(row, col)), sum.error());
  return *sum;
}

namespace {

// Splits on spaces and skips empty pieces, so the doubled or trailing spaces of a joined literal
// do no harm: "id  name " gives {id, name}. The transparent std::less<> lets the set be searched
// without building a std::string.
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
  // An unknown table gets the empty set, so SortClause falls back to created_at for it.
  return kNone;
}

}  // namespace

// For example, products, "Price", "ASC" and alias "p" give "p.price asc, p.id asc"; an unknown
// column with an empty direction and no alias gives "created_at desc, id desc".
std::string SortClause(const std::string& table, const std::string& sort_by,
                       const std::string& sort_dir, std::string_view alias) {
  auto lower = [](std::string v) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char may hold for non-ASCII bytes.
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    return v;
  };
  std::string column = "created_at";
  const std::string wanted = lower(sort_by);
  if (SortableColumns(table).contains(wanted))
    column = wanted;
  std::string dir = lower(sort_dir);
  if (dir != "asc")
    dir = "desc";
  const std::string prefix = alias.empty() ? std::string() : std::string(alias) + ".";
  return prefix + column + " " + dir + ", " + prefix + "id " + dir;
}

domain::Time OrNow(domain::Time t) {
  return t == domain::Time{} ? timeutil::Now() : t;
}

void NewestFirstAfter(std::string& sql, pg::Params& args, const domain::Time* after_created,
                      const std::string* after_id, int64_t limit) {
  // The condition is added only when both halves of the key are given. It starts with AND, so the
  // statement must already end inside a WHERE clause.
  if (after_created && after_id) {
    args.push_back(TimeParam(*after_created));
    args.push_back(*after_id);
    // Placeholders are numbered from the size of args after the pushes, so args must already hold
    // every earlier parameter. With one there before, the key becomes $2 and $3 and the limit $4.
    // The row comparison uses the same column order as the ORDER BY below, so rows sharing a
    // created_at are split by id.
    sql += "\n        AND (created_at, id) < ($" + std::to_string(args.size() - 1) +
           "::timestamptz, $" + std::to_string(args.size()) + "::uuid)";
  }
  args.push_back(std::to_string(limit));
  sql += "\n      ORDER BY created_at DESC, id DESC\n      LIMIT $" + std::to_string(args.size()) +
         "::bigint";
}

std::string IdsJSON(const std::vector<std::string>& ids) {
  json::Writer w;
  w.BeginArray();
  for (const auto& id : ids)
    w.String(id);
  w.EndArray();
  return w.Take();
}

std::string LikeLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // The backslash is escaped too, or one in the text would act on the character after it: 50%_a
    // becomes 50\%\_a.
    if (ch == '%' || ch == '_' || ch == '\\')
      out += '\\';
    out += ch;
  }
  return out;
}

}  // namespace repository::rows
