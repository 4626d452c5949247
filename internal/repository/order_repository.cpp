/*
 * Stores and loads orders together with their items. Reading works by position: two column lists
 * fix the order in which ReadOrder and ReadItem pick up cells, and ItemsQuery fetches the items
 * and products of any number of orders at once. Writing works by position too, with OrderParams
 * supplying the same 32 parameters to the insert and the update. Nothing here opens a transaction,
 * so a caller that needs several of these calls to hold together, or a lock to last, must run them
 * inside one.
 */
#include <algorithm>
#include <cctype>
#include <map>

#include <boost/json/value.hpp>

#include "internal/repository/product_rows.hpp"
#include "internal/repository/repository.hpp"
#include "internal/repository/rows.hpp"
#include "pkg/logger/format.hpp"

namespace repository {
namespace {

// ReadOrder reads these 33 columns by index, 0 to 32, so a column added anywhere but at the end
// shifts the ones after it. Nullable text is coalesced to an empty string, while customer_id,
// invoice_id, the two JSON documents and the optional times stay null so that their absence can be
// told. Times travel as epoch seconds.
constexpr const char* kOrderColumns =
    "id, store_id, customer_id, coalesce(order_number, ''), customer_name, "
    "coalesce(customer_email, ''), "
    "coalesce(customer_phone, ''), coalesce(customer_address, ''), subtotal, "
    "coalesce(discount_amount, 0), "
    "coalesce(tax_amount, 0), coalesce(shipping_amount, 0), total_amount, coalesce(status, ''), "
    "coalesce(payment_status, ''), coalesce(payment_method, ''), coalesce(payment_ref, ''), "
    "coalesce(notes, ''), "
    "coalesce(customer_notes, ''), coalesce(source, ''), invoice_id, shipping_info::text, "
    "metadata::text, "
    "extract(epoch from created_at), extract(epoch from updated_at), extract(epoch from "
    "confirmed_at), "
    "extract(epoch from paid_at), extract(epoch from shipped_at), extract(epoch from "
    "delivered_at), "
    "extract(epoch from completed_at), extract(epoch from cancelled_at), extract(epoch from "
    "stock_released_at), shipping_info->>'shipping_cost'";

// The oi prefix is needed because the query also joins products, which has an id of its own.
constexpr const char* kItemColumns =
    "oi.id, oi.order_id, oi.product_id, oi.variant_id, oi.quantity, oi.unit_price, oi.total_price, "
    "coalesce(oi.cost_price, 0), coalesce(oi.discount, 0), coalesce(oi.tax, 0), "
    "coalesce(oi.product_name, ''), "
    "coalesce(oi.product_sku, ''), coalesce(oi.variant_name, ''), extract(epoch from "
    "oi.created_at), "
    "extract(epoch from oi.updated_at)";
// Both the number of columns above and the index of the first product column, since ItemsQuery
// appends the product's columns right after them. It must change with the list.
constexpr int kItemColumnCount = 15;

// An empty member means the time was not set, and is not handed to the parser.
std::optional<domain::Time> JsonTime(const boost::json::object& o, const char* key) {
  const std::string text = rows::Member(o, key);
  if (text.empty())
    return std::nullopt;
  return timeutil::ParseRFC3339(text);
}

// c: the shipping_info document; cost: its shipping_cost as text, read exactly.
domain::ShippingInfo ReadShipping(const pg::Rows& r, int i, int c, int cost) {
  const auto o = rows::JsonObject(r, i, c);
  domain::ShippingInfo s;
  s.method = rows::Member(o, "method");
  s.carrier = rows::Member(o, "carrier");
  s.tracking_number = rows::Member(o, "tracking_number");
  s.tracking_url = rows::Member(o, "tracking_url");
  s.estimated_delivery = JsonTime(o, "estimated_delivery");
  s.shipped_at = JsonTime(o, "shipped_at");
  s.delivered_at = JsonTime(o, "delivered_at");
  // Taken from the separate text column, because a fraction in parsed JSON becomes a binary double
  // and may lose the exact amount.
  s.shipping_cost = rows::MoneyAt(r, i, cost);
  return s;
}

// Turns row i of a kOrderColumns query into an order. order_items stays empty; the callers fill it
// from a second query.
domain::Order ReadOrder(const pg::Rows& r, int i) {
  domain::Order o;
  o.id = r.Text(i, 0);
  o.store_id = r.Text(i, 1);
  o.customer_id = r.OptText(i, 2);
  o.order_number = r.Text(i, 3);
  o.customer_name = r.Text(i, 4);
  o.customer_email = r.Text(i, 5);
  o.customer_phone = r.Text(i, 6);
  o.customer_address = r.Text(i, 7);
  o.subtotal = rows::MoneyAt(r, i, 8);
  o.discount_amount = rows::MoneyAt(r, i, 9);
  o.tax_amount = rows::MoneyAt(r, i, 10);
  o.shipping_amount = rows::MoneyAt(r, i, 11);
  o.total_amount = rows::MoneyAt(r, i, 12);
  o.status.value = r.Text(i, 13);
  o.payment_status.value = r.Text(i, 14);
  o.payment_method.value = r.Text(i, 15);
  o.payment_ref = r.Text(i, 16);
  o.notes = r.Text(i, 17);
  o.customer_notes = r.Text(i, 18);
  o.source = r.Text(i, 19);
  o.invoice_id = r.OptText(i, 20);
  // 21 is the shipping_info document and 32 its cost, which stands last in the column list.
  o.shipping_info = ReadShipping(r, i, 21, 32);
  // A null document becomes an empty string, and OrderParams turns an empty string back into null,
  // so reading and then saving an order leaves the column null.
  o.metadata = r.IsNull(i, 22) ? "" : std::string(r.Text(i, 22));
  o.created_at = rows::TimeAt(r, i, 23);
  o.updated_at = rows::TimeAt(r, i, 24);
  o.confirmed_at = rows::OptTime(r, i, 25);
  o.paid_at = rows::OptTime(r, i, 26);
  o.shipped_at = rows::OptTime(r, i, 27);
  o.delivered_at = rows::OptTime(r, i, 28);
  o.completed_at = rows::OptTime(r, i, 29);
  o.cancelled_at = rows::OptTime(r, i, 30);
  o.stock_released_at = rows::OptTime(r, i, 31);
  return o;
}

domain::OrderItem ReadItem(const pg::Rows& r, int i) {
  domain::OrderItem it;
  it.id = r.Text(i, 0);
  it.order_id = r.Text(i, 1);
  it.product_id = r.Text(i, 2);
  it.variant_id = r.OptText(i, 3);
  it.quantity = r.Int(i, 4);
  it.unit_price = rows::MoneyAt(r, i, 5);
  it.total_price = rows::MoneyAt(r, i, 6);
  it.cost_price = rows::MoneyAt(r, i, 7);
  it.discount = rows::MoneyAt(r, i, 8);
  it.tax = rows::MoneyAt(r, i, 9);
  it.product_name = r.Text(i, 10);
  it.product_sku = r.Text(i, 11);
  it.variant_name = r.Text(i, 12);
  it.created_at = rows::TimeAt(r, i, 13);
  it.updated_at = rows::TimeAt(r, i, 14);
  // The first product column is null when the LEFT JOIN found no product; the item then keeps a
  // null product pointer and still has the name and SKU stored on the line.
  if (!r.IsNull(i, kItemColumnCount))
    it.product = std::make_shared<domain::Product>(ReadProduct(r, i, kItemColumnCount));
  return it;
}

// Items of the given orders with their products (deactivated ones too), in one statement.
std::string ItemsQuery() {
  // The ids travel as one JSON array in $1, such as ["a","b"], which the subquery unpacks into a
  // uuid array. The statement text is therefore the same for one order or many.
  return std::string("SELECT ") + kItemColumns + ", " + ProductColumns("p") +
         " FROM order_items oi LEFT JOIN products p ON p.id = oi.product_id "
         "WHERE oi.order_id = ANY(ARRAY(SELECT json_array_elements_text($1::json))::uuid[])";
}

std::string ShippingJSON(const domain::ShippingInfo& s) {
  return domain::ToJSON(s);
}

// The order of these values is the numbering $1 to $32 in both CreateOrder and UpdateOrder, so all
// three change together. It differs from kOrderColumns: tax is $9 and discount $10 here, while the
// select list puts the discount first. An empty id is sent as null, which makes the insert
// generate one.
pg::Params OrderParams(const domain::Order& o) {
  return pg::Args(
      o.id.empty() ? std::nullopt : std::optional<std::string>(o.id), o.store_id, o.order_number,
      o.customer_name, o.customer_email, o.customer_phone, o.customer_address, o.subtotal,
      o.tax_amount, o.discount_amount, o.total_amount, o.status.value, o.payment_status.value,
      o.notes, o.source, rows::TimeParam(o.created_at), rows::TimeParam(o.updated_at),
      rows::OptTimeParam(o.paid_at), rows::OptTimeParam(o.shipped_at),
      rows::OptTimeParam(o.delivered_at), o.customer_id, o.shipping_amount, o.payment_method.value,
      o.payment_ref, o.customer_notes, o.invoice_id, ShippingJSON(o.shipping_info),
      o.metadata.empty() ? std::nullopt : std::optional<std::string>(o.metadata),
      rows::OptTimeParam(o.confirmed_at), rows::OptTimeParam(o.completed_at),
      rows::OptTimeParam(o.cancelled_at), rows::OptTimeParam(o.stock_released_at));
}

}  // namespace

// Inserts the order and then its items, writing defaults, times and generated ids back into the
// caller's objects. These are two statements: if the second fails, only a surrounding transaction
// undoes the first.
Task<Result<>> Repository::CreateOrder(const Context& ctx, domain::Order& o,
                                       std::vector<domain::OrderItem>& items) {
  // Defaults are set on the object itself, so the caller sees the same values that are stored.
  if (o.source.empty())
    o.source = "manual";
  if (o.status.empty())
    o.status = domain::kOrderStatusPending;
  if (o.payment_status.empty())
    o.payment_status = domain::kPaymentStatusPending;
  o.created_at = rows::OrNow(o.created_at);
  o.updated_at = rows::OrNow(o.updated_at);
  auto inserted =
      co_await db_->Query(ctx,
                          "INSERT INTO orders (id, store_id, order_number, customer_name, "
                          "customer_email, customer_phone, "
                          "customer_address, subtotal, tax_amount, discount_amount, total_amount, "
                          "status, payment_status, notes, source, "
                          "created_at, updated_at, paid_at, shipped_at, delivered_at, customer_id, "
                          "shipping_amount, payment_method, "
                          "payment_ref, customer_notes, invoice_id, shipping_info, metadata, "
                          "confirmed_at, completed_at, cancelled_at, "
                          "stock_released_at) VALUES (coalesce($1::uuid, gen_random_uuid()), $2, "
                          "$3, $4, $5, $6, $7, $8, $9, $10, $11, "
                          "$12, $13, $14, $15, $16::timestamptz, $17::timestamptz, "
                          "$18::timestamptz, $19::timestamptz, $20::timestamptz, "
                          "$21::uuid, $22, $23, $24, $25, $26::uuid, $27::jsonb, $28::jsonb, "
                          "$29::timestamptz, $30::timestamptz, "
                          "$31::timestamptz, $32::timestamptz) RETURNING id",
                          OrderParams(o));
  if (!inserted)
    co_return FailWrap("failed to create order", inserted.error());
  // Set before the items are built, as each of them takes this id as its order_id.
  o.id = inserted->Text(0, 0);
  // Without items there is nothing to put after VALUES, and the statement would not parse.
  if (items.empty())
    co_return Result<>{};

  // All items go into one multi-row insert; the loop adds a bracketed group to the text and
  // fifteen values to the parameters for each item.
  std::string sql =
      "INSERT INTO order_items (id, order_id, product_id, quantity, unit_price, total_price, "
      "cost_price, discount, "
      "created_at, updated_at, variant_id, tax, product_name, product_sku, variant_name) VALUES ";
  pg::Params params;
  const std::string now = rows::TimeParam(timeutil::Now());
  for (size_t i = 0; i < items.size(); ++i) {
    auto& it = items[i];
    it.order_id = o.id;
    it.created_at = rows::OrNow(it.created_at);
    it.updated_at = rows::OrNow(it.updated_at);
    // b is the number of values bound so far, and n(k) names the k-th parameter of this item. For
    // the first item n(1) is $1 and n(15) is $15; for the second, b is 15 and they are $16 and
    // $30.
    const size_t b = params.size();
    auto n = [b](int k) { return "$" + std::to_string(b + static_cast<size_t>(k)); };
    sql += (i ? ", (" : "(") + std::string("coalesce(") + n(1) + "::uuid, gen_random_uuid()), " +
           n(2) + "::uuid, " + n(3) + "::uuid, " + n(4) + "::bigint, " + n(5) + "::numeric, " +
           n(6) + "::numeric, " + n(7) + "::numeric, " + n(8) + "::numeric, " + n(9) +
           "::timestamptz, " + n(10) + "::timestamptz, " + n(11) + "::uuid, " + n(12) +
           "::numeric, " + n(13) + ", " + n(14) + ", " + n(15) + ")";
    // These fifteen values must follow the column list of the insert: variant_id and tax come
    // after the two times, not beside the product and the amounts.
    auto row =
        pg::Args(it.id.empty() ? std::nullopt : std::optional<std::string>(it.id), it.order_id,
                 it.product_id, it.quantity, it.unit_price, it.total_price, it.cost_price,
                 it.discount, rows::TimeParam(it.created_at), rows::TimeParam(it.updated_at),
                 it.variant_id, it.tax, it.product_name, it.product_sku, it.variant_name);
    params.insert(params.end(), row.begin(), row.end());
  }
  auto items_inserted = co_await db_->Query(ctx, sql + " RETURNING id", params);
  if (!items_inserted)
    co_return FailWrap("failed to create order items", items_inserted.error());
  // Ids are matched to items by position, relying on the rows coming back in the order of the
  // VALUES list. The double bound keeps the index inside both.
  for (int i = 0; i < items_inserted->Size() && i < static_cast<int>(items.size()); ++i) {
    items[static_cast<size_t>(i)].id = items_inserted->Text(i, 0);
  }
  co_return Result<>{};
}

Task<Result<std::optional<domain::Order>>> Repository::GetOrderByID(const Context& ctx,
                                                                    const std::string& id,
                                                                    bool for_update) {
  std::string sql = std::string("SELECT ") + kOrderColumns + " FROM orders WHERE id = $1 LIMIT 1";
  // Locks the order's row until the transaction ends, so that a caller can read, change and save
  // it without another writer in between. The items are read below without a lock.
  if (for_update)
    sql += " FOR UPDATE";
  // A locking read runs alone; a plain one may share a pipeline. (Kept out of a conditional
  // expression: g++ 12 mishandles co_await in the branches of ?:.)
  Result<pg::Rows> rows;
  if (for_update)
    rows = co_await db_->Query(ctx, sql, pg::Args(id));
  else
    rows = co_await db_->Read(ctx, sql, pg::Args(id));
  if (!rows)
    co_return FailWrap("failed to get order", rows.error());
  // An unknown id is a success with an empty optional, which lets the caller tell it from a failed
  // read.
  if (rows->Size() == 0)
    co_return std::optional<domain::Order>{};
  domain::Order order = ReadOrder(*rows, 0);
  // The items query expects a list, so the single id is wrapped in an array of one.
  const pg::Params item_args = pg::Args(rows::IdsJSON(std::vector<std::string>{order.id}));
  auto items = co_await db_->Read(ctx, ItemsQuery(), item_args);
  if (!items)
    co_return FailWrap("failed to get order", items.error());
  for (int i = 0; i < items->Size(); ++i)
    order.order_items.push_back(ReadItem(*items, i));
  co_return std::optional<domain::Order>(std::move(order));
}

Task<Result<std::pair<std::vector<domain::Order>, int64_t>>> Repository::GetOrdersByStoreID(
    const Context& ctx, const std::string& store_id, const ports::PaginationParams& params,
    const std::string& status, const std::string& payment_status) {
  // Shared by the count and the page query, so that the total and the rows follow the same
  // filters.
  std::string where = " FROM orders WHERE store_id = $1";
  pg::Params args = pg::Args(store_id);
  // The value is pushed first, so args.size() is its placeholder number. With both filters status
  // is $2 and payment_status $3; with the second alone, payment_status is $2.
  if (!status.empty()) {
    args.push_back(status);
    where += " AND status = $" + std::to_string(args.size());
  }
  if (!payment_status.empty()) {
    args.push_back(payment_status);
    where += " AND payment_status = $" + std::to_string(args.size());
  }
  // Has to run before the limit and offset are appended: the count statement has no placeholders
  // for them, and PostgreSQL rejects surplus parameters.
  auto count = co_await db_->Read(ctx, "SELECT count(*)" + where, args);
  if (!count)
    co_return FailWrap("failed to count orders", count.error());
  // A missing or negative size falls back to 20 and a page below 1 to the first page. Page 3 of
  // size 20 skips (3 - 1) * 20 = 40 rows.
  const int64_t page_size = params.page_size > 0 ? params.page_size : 20;
  const int64_t offset = params.page > 0 ? (params.page - 1) * page_size : 0;
  args.push_back(std::to_string(page_size));
  args.push_back(std::to_string(offset));
  // Limit and offset are the last two parameters; they are bound as text, hence the bigint casts.
  // The sort clause becomes part of the statement text, because a column name or direction cannot
  // be a bound parameter.
  const std::string sql = std::string("SELECT ") + kOrderColumns + where + " ORDER BY " +
                          rows::SortClause("orders", params.sort_by, params.sort_dir) + " LIMIT $" +
                          std::to_string(args.size() - 1) + "::bigint OFFSET $" +
                          std::to_string(args.size()) + "::bigint";
  auto page = co_await db_->Read(ctx, sql, args);
  if (!page)
    co_return FailWrap("failed to get orders", page.error());
  std::vector<domain::Order> orders;
  std::vector<std::string> ids;
  // Maps an order's id to its place in orders, so items can be handed out in one pass while the
  // page keeps its sort order.
  std::map<std::string, size_t> index;
  for (int i = 0; i < page->Size(); ++i) {
    orders.push_back(ReadOrder(*page, i));
    index[orders.back().id] = orders.size() - 1;
    ids.push_back(orders.back().id);
  }
  // An empty page needs no second query.
  if (!ids.empty()) {
    const pg::Params item_args = pg::Args(rows::IdsJSON(ids));
    auto items = co_await db_->Read(ctx, ItemsQuery(), item_args);
    if (!items)
      co_return FailWrap("failed to get orders", items.error());
    for (int i = 0; i < items->Size(); ++i) {
      auto item = ReadItem(*items, i);
      // The items were selected by the ids of this very page, so the lookup finds an existing
      // entry.
      orders[index[item.order_id]].order_items.push_back(std::move(item));
    }
  }
  // The number is the count of all orders that match the filters, not of those on this page.
  co_return std::pair{std::move(orders), count->Int(0, 0)};
}

// Writes every column from o, not only the changed ones, so o should be a complete, current order,
// best read with for_update; stale fields would overwrite newer values. The order's items are not
// touched. updated_at is renewed on the caller's object as well.
Task<Result<>> Repository::UpdateOrder(const Context& ctx, domain::Order& o) {
  o.updated_at = timeutil::Now();
  auto rows = co_await db_->Query(
      ctx,
      "UPDATE orders SET store_id = $2, order_number = $3, customer_name = $4, customer_email = "
      "$5, "
      "customer_phone = $6, customer_address = $7, subtotal = $8, tax_amount = $9, discount_amount "
      "= $10, "
      "total_amount = $11, status = $12, payment_status = $13, notes = $14, source = $15, "
      "created_at = $16::timestamptz, updated_at = $17::timestamptz, paid_at = $18::timestamptz, "
      "shipped_at = $19::timestamptz, delivered_at = $20::timestamptz, customer_id = $21::uuid, "
      "shipping_amount = $22, payment_method = $23, payment_ref = $24, customer_notes = $25, "
      "invoice_id = $26::uuid, "
      "shipping_info = $27::jsonb, metadata = $28::jsonb, confirmed_at = $29::timestamptz, "
      "completed_at = $30::timestamptz, cancelled_at = $31::timestamptz, stock_released_at = "
      "$32::timestamptz "
      "WHERE id = $1",
      OrderParams(o));
  // Only a failed statement is an error; an id that matches no row still ends in success.
  if (!rows)
    co_return FailWrap("failed to update order", rows.error());
  co_return Result<>{};
}

Task<Result<std::string>> Repository::GenerateOrderNumber(const Context& ctx,
                                                          const std::string& store_id) {
  const std::string today = timeutil::LocalDate(timeutil::Now());
  // Cuts the year, month and day out of a YYYY-MM-DD date: 2024-05-07 becomes "ORD-20240507".
  const std::string prefix = "ORD-" + today.substr(0, 4) + today.substr(5, 2) + today.substr(8, 2);
  // Inside a transaction this lock holds until it ends, so two creations never count alike.
  // Without the lock or the count the number could repeat: either failure fails the order.
  auto locked = co_await db_->Query(ctx, "SELECT pg_advisory_xact_lock(hashtext($1))",
                                    pg::Args("order-number:" + store_id));
  if (!locked)
    co_return FailWrap("failed to lock order numbering", locked.error());
  // Counts this store's numbers that begin with the day's prefix, so numbering starts afresh each
  // day and separately for each store. It must come after the lock.
  auto rows = co_await db_->Query(
      ctx, "SELECT count(*) FROM orders WHERE store_id = $1 AND order_number LIKE $2",
      pg::Args(store_id, prefix + "%"));
  if (!rows)
    co_return FailWrap("failed to count the day's orders", rows.error());
  // With four orders already counted that day the result is "ORD-20240507-0005". The padding is a
  // minimum width, so the 10000th order simply gets five digits.
  co_return logger::Sprintf("%s-%04d", prefix, rows->Int(0, 0) + 1);
}

// Uses the same query and reader as the order loads, so items look alike whichever way they were
// fetched. An order without items, or an unknown one, gives an empty list.
Task<Result<std::vector<domain::OrderItem>>> Repository::GetOrderItemsByOrderID(
    const Context& ctx, const std::string& order_id) {
  const pg::Params args = pg::Args(rows::IdsJSON(std::vector<std::string>{order_id}));
  auto rows = co_await db_->Read(ctx, ItemsQuery(), args);
  if (!rows)
    co_return FailWrap("failed to get order items", rows.error());
  std::vector<domain::OrderItem> items;
  for (int i = 0; i < rows->Size(); ++i)
    items.push_back(ReadItem(*rows, i));
  co_return items;
}

}  // namespace repository
