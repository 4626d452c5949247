#include <algorithm>
#include <cctype>
#include <map>

#include <boost/json/value.hpp>

#include "internal/database/rows.hpp"
#include "internal/orders/order_repository.hpp"
#include "pkg/logger/format.hpp"
#include "pkg/uuid/uuid.hpp"

namespace repository {
namespace {

// A line read from its columns starting at `first`, with its product's columns after them.
domain::OrderItem ReadItem(const pg::Rows& r, int i, int first = 0) {
  auto item = record::ReadRow<domain::OrderItem>(r, i, first);
  const int product_at = first + record::ColumnCount<domain::OrderItem>();
  if (!r.IsNull(i, product_at))
    item.product =
        std::make_shared<domain::Product>(record::ReadRow<domain::Product>(r, i, product_at));
  return item;
}

// Items of the given orders with their products (deactivated ones too), in one statement.
const std::string& ItemsQuery() {
  static const std::string kSql = "SELECT " + record::SelectList<domain::OrderItem>("oi") + ", " +
                                  record::SelectList<domain::Product>("p") + R"sql(
      FROM order_items oi
      LEFT JOIN products p ON p.id = oi.product_id
      WHERE oi.order_id = ANY(ARRAY(SELECT json_array_elements_text($1::json))::uuid[]))sql";
  return kSql;
}

// The first instant of the store's own day ($1 is the store).
constexpr const char* kStartOfStoreDay =
    "local_midnight((now() AT TIME ZONE store_zone($1))::date, store_zone($1))";

// The FROM and WHERE of the store's orders a list shows, filtered by status and payment status
// when given, and to the orders one member recorded since the start of the store's day when
// recorded_by names them; args gets their values.
std::string ListedOrders(const std::string& store_id, const std::string& status,
                         const std::string& payment_status, const std::string& recorded_by,
                         pg::Params& args) {
  args = pg::Args(store_id);
  std::string where = R"sql(
      FROM orders
      WHERE store_id = $1)sql";
  if (!status.empty()) {
    args.push_back(status);
    where += "\n        AND status = $" + std::to_string(args.size());
  }
  if (!payment_status.empty()) {
    args.push_back(payment_status);
    where += "\n        AND payment_status = $" + std::to_string(args.size());
  }
  if (!recorded_by.empty()) {
    args.push_back(recorded_by);
    where += "\n        AND created_by = $" + std::to_string(args.size()) + "::uuid" +
             "\n        AND created_at >= " + kStartOfStoreDay;
  }
  return where;
}

}  // namespace

Task<Result<>> OrderRepository::CreateOrder(const Context& ctx, domain::Order& o,
                                            std::vector<domain::OrderItem>& items) {
  if (o.source.empty())
    o.source = "manual";
  o.created_at = rows::OrNow(o.created_at);
  o.updated_at = rows::OrNow(o.updated_at);
  auto inserted = co_await db_->Query(
      ctx, rows::InsertInto<domain::Order>("orders") + " RETURNING id", record::Params(o));
  if (!inserted)
    co_return FailWrap("failed to create order", inserted.error());
  o.id = inserted->Text(0, 0);
  if (items.empty())
    co_return Result<>{};

  // Ids are made here, so each line learns its own without relying on the order of RETURNING.
  for (auto& it : items) {
    if (it.id.empty())
      it.id = uuid::NewV4();
    it.order_id = o.id;
    it.created_at = rows::OrNow(it.created_at);
    it.updated_at = rows::OrNow(it.updated_at);
  }
  static const std::string kInsertItems = "INSERT INTO order_items " +
                                          record::InsertColumns<domain::OrderItem>() + "\n      " +
                                          record::SelectRowsFrom<domain::OrderItem>("order_items");
  auto items_inserted = co_await db_->Query(ctx, kInsertItems, pg::Args(record::RowsJSON(items)));
  if (!items_inserted)
    co_return FailWrap("failed to create order items", items_inserted.error());
  co_return Result<>{};
}

Task<Result<bool>> OrderRepository::RecordedTodayBy(const Context& ctx, const std::string& store_id,
                                                    Named named, const std::string& id,
                                                    const std::string& member) {
  static const std::string kOrderSql = std::string(R"sql(
      SELECT 1
      FROM orders
      WHERE store_id = $1
        AND id = $2
        AND created_by = $3
        AND created_at >= )sql") + kStartOfStoreDay;
  static const std::string kInvoiceSql = std::string(R"sql(
      SELECT 1
      FROM invoices i
      JOIN orders o ON o.store_id = i.store_id AND o.id = i.order_id
      WHERE i.store_id = $1
        AND i.id = $2
        AND o.created_by = $3
        AND o.created_at >= )sql") + kStartOfStoreDay;
  if (!json::IsUUIDText(id) || !json::IsUUIDText(member))
    co_return false;
  auto rows = co_await db_->Read(ctx, named == Named::kOrder ? kOrderSql : kInvoiceSql,
                                 pg::Args(store_id, id, member));
  if (!rows)
    co_return FailWrap("failed to check whose the order is", rows.error());
  co_return rows->Size() > 0;
}

Task<Result<>> OrderRepository::SetInvoice(const Context& ctx, const std::string& store_id,
                                           const std::string& order_id,
                                           const std::string& invoice_id) {
  auto updated = co_await db_->Query(ctx, R"sql(
      UPDATE orders
      SET invoice_id = $3,
          updated_at = now()
      WHERE store_id = $1
        AND id = $2)sql",
                                     pg::Args(store_id, order_id, invoice_id));
  if (!updated)
    co_return FailWrap("failed to link the order's invoice", updated.error());
  co_return Result<>{};
}

// The order and its lines with their products in one statement: a row per line, the order's
// columns first on each; an order without lines comes as one row whose line columns are null.
Task<Result<std::optional<domain::Order>>> OrderRepository::GetOrderByID(
    const Context& ctx, const std::string& store_id, const std::string& id, bool for_update) {
  static const std::string kSql = "SELECT " + record::SelectList<domain::Order>("o") + ", " +
                                  record::SelectList<domain::OrderItem>("oi") + ", " +
                                  record::SelectList<domain::Product>("p") +
                                  R"sql(
      FROM orders o
      LEFT JOIN order_items oi ON oi.order_id = o.id
      LEFT JOIN products p ON p.store_id = o.store_id AND p.id = oi.product_id
      WHERE o.store_id = $1
        AND o.id = $2)sql";
  static const std::string kLocking = kSql + "\n      FOR UPDATE OF o";
  // A locking read runs alone; a plain one may share a pipeline. (Kept out of a conditional
  // expression: g++ 12 mishandles co_await in the branches of ?:.)
  Result<pg::Rows> rows;
  if (for_update)
    rows = co_await db_->Query(ctx, kLocking, pg::Args(store_id, id));
  else
    rows = co_await db_->ReadStale(ctx, kSql, pg::Args(store_id, id));
  if (!rows)
    co_return FailWrap("failed to get order", rows.error());
  if (rows->Size() == 0)
    co_return std::optional<domain::Order>{};
  domain::Order order = record::ReadRow<domain::Order>(*rows, 0);
  const int item_at = record::ColumnCount<domain::Order>();
  for (int i = 0; i < rows->Size(); ++i) {
    if (!rows->IsNull(i, item_at))
      order.order_items.push_back(ReadItem(*rows, i, item_at));
  }
  co_return std::optional<domain::Order>(std::move(order));
}

Task<Result<std::pair<std::vector<domain::Order>, int64_t>>> OrderRepository::GetOrdersByStoreID(
    const Context& ctx, const std::string& store_id, const ports::PaginationParams& params,
    const std::string& status, const std::string& payment_status, const std::string& recorded_by) {
  pg::Params args;
  const std::string where = ListedOrders(store_id, status, payment_status, recorded_by, args);
  auto count = co_await db_->ScanStale(ctx, "SELECT count(*)" + where, args);
  if (!count)
    co_return FailWrap("failed to count orders", count.error());
  const int64_t page_size = params.page_size > 0 ? params.page_size : 20;
  const int64_t offset = params.page > 0 ? (params.page - 1) * page_size : 0;
  args.push_back(std::to_string(page_size));
  args.push_back(std::to_string(offset));
  const std::string sql = "SELECT " + rows::Columns<domain::Order>() + where + "\n      ORDER BY " +
                          rows::SortClause("orders", params.sort_by, params.sort_dir) +
                          "\n      LIMIT $" + std::to_string(args.size() - 1) +
                          "::bigint OFFSET $" + std::to_string(args.size()) + "::bigint";
  auto page = co_await db_->ScanStale(ctx, sql, args);
  if (!page)
    co_return FailWrap("failed to get orders", page.error());
  std::vector<domain::Order> orders;
  std::vector<std::string> ids;
  std::map<std::string, size_t> index;
  for (int i = 0; i < page->Size(); ++i) {
    orders.push_back(record::ReadRow<domain::Order>(*page, i));
    index[orders.back().id] = orders.size() - 1;
    ids.push_back(orders.back().id);
  }
  if (!ids.empty()) {
    const pg::Params item_args = pg::Args(rows::IdsJSON(ids));
    auto items = co_await db_->ScanStale(ctx, ItemsQuery(), item_args);
    if (!items)
      co_return FailWrap("failed to get orders", items.error());
    for (int i = 0; i < items->Size(); ++i) {
      auto item = ReadItem(*items, i);
      orders[index[item.order_id]].order_items.push_back(std::move(item));
    }
  }
  co_return std::pair{std::move(orders), count->Int(0, 0)};
}

// Newest first, by key, as the product export pages. The lines are not read: an export row is
// the order alone.
Task<Result<std::vector<domain::Order>>> OrderRepository::ExportPage(
    const Context& ctx, const std::string& store_id, const std::string& status,
    const std::string& payment_status, const domain::Order* after, int64_t limit) {
  pg::Params args;
  std::string sql = "SELECT " + rows::Columns<domain::Order>() +
                    ListedOrders(store_id, status, payment_status, "", args);
  rows::NewestFirstAfter(sql, args, after, limit);
  auto rows = co_await db_->ScanStale(ctx, sql, args);
  if (!rows)
    co_return FailWrap("failed to export orders", rows.error());
  co_return rows::ReadAll<domain::Order>(*rows);
}

// Writes what a status or payment change may touch: the states, the payment, the milestone
// times (the shipping document holds two of them) and the stock give-back mark. The caller holds
// the row's lock.
Task<Result<>> OrderRepository::UpdateOrder(const Context& ctx, domain::Order& o) {
  o.updated_at = timeutil::Now();
  auto rows = co_await db_->Query(
      ctx, R"sql(
      UPDATE orders
      SET status = $2,
          payment_status = $3,
          payment_method = $4,
          payment_ref = $5,
          invoice_id = $6::uuid,
          confirmed_at = $7::timestamptz,
          paid_at = $8::timestamptz,
          shipped_at = $9::timestamptz,
          delivered_at = $10::timestamptz,
          completed_at = $11::timestamptz,
          cancelled_at = $12::timestamptz,
          stock_released_at = $13::timestamptz,
          shipping_info = $14::jsonb,
          updated_at = $15::timestamptz
      WHERE store_id = $16
        AND id = $1)sql",
      pg::Args(o.id, std::string(record::WordOf(o.status)),
               std::string(record::WordOf(o.payment_status)), o.payment_method.value, o.payment_ref,
               o.invoice_id, rows::OptTimeParam(o.confirmed_at), rows::OptTimeParam(o.paid_at),
               rows::OptTimeParam(o.shipped_at), rows::OptTimeParam(o.delivered_at),
               rows::OptTimeParam(o.completed_at), rows::OptTimeParam(o.cancelled_at),
               rows::OptTimeParam(o.stock_released_at), record::ToJSON(o.shipping_info),
               rows::TimeParam(o.updated_at), o.store_id));
  if (!rows)
    co_return FailWrap("failed to update order", rows.error());
  co_return Result<>{};
}

Task<Result<std::string>> OrderRepository::GenerateOrderNumber(const Context& ctx,
                                                               const std::string& store_id) {
  // The store's row of numbers stays locked until the transaction ends, so two creations never
  // draw alike and a rolled-back creation leaves no gap. The day is the store's own (its clock at
  // the transaction's start). Drawn last in a creation, the lock is held only until its commit.
  auto drawn = co_await db_->Query(ctx, R"sql(
      WITH today AS (
        SELECT 'ORD-' || to_char(now() AT TIME ZONE store_zone($1), 'YYYYMMDD') AS prefix
      ),
      drawn AS (
        UPDATE store_order_numbers AS n
        SET last = n.last + 1
        FROM today
        WHERE n.store_id = $1
          AND n.prefix = today.prefix
          AND NOT EXISTS (
            SELECT 1
            FROM orders
            WHERE store_id = $1
              AND order_number = today.prefix || '-' || CASE WHEN n.last + 1 < 10000
                                                             THEN lpad((n.last + 1)::text, 4, '0')
                                                             ELSE (n.last + 1)::text END)
        RETURNING n.last
      )
      SELECT today.prefix, drawn.last
      FROM today
      LEFT JOIN drawn ON true)sql",
                                   pg::Args(store_id));
  if (!drawn)
    co_return FailWrap("failed to draw the order number", drawn.error());
  const std::string prefix(drawn->Text(0, 0));
  if (!drawn->IsNull(0, 1))
    co_return logger::Sprintf("%s-%04d", prefix, drawn->Int(0, 1));

  // The store's first order of its day, or the next number is taken already (an order written
  // by other means than this): numbering goes on after the orders named under the day's prefix.
  // Two first orders meet at the row's key; the second waits for the first and draws the next.
  auto started = co_await db_->Query(ctx, R"sql(
      INSERT INTO store_order_numbers AS n (store_id, prefix, last)
      SELECT $1, $2, count(*) + 1
      FROM orders
      WHERE store_id = $1
        AND order_number LIKE $3
      ON CONFLICT (store_id) DO UPDATE
      SET last = CASE WHEN n.prefix = EXCLUDED.prefix THEN greatest(n.last + 1, EXCLUDED.last)
                      ELSE EXCLUDED.last END,
          prefix = EXCLUDED.prefix
      RETURNING last)sql",
                                     pg::Args(store_id, prefix, prefix + "%"));
  if (!started)
    co_return FailWrap("failed to start the day's order numbers", started.error());
  co_return logger::Sprintf("%s-%04d", prefix, started->Int(0, 0));
}

Task<Result<std::vector<domain::OrderItem>>> OrderRepository::GetOrderItemsByOrderID(
    const Context& ctx, const std::string& order_id) {
  const pg::Params args = pg::Args(rows::IdsJSON(std::vector<std::string>{order_id}));
  auto rows = co_await db_->Read(ctx, ItemsQuery(), args);
  if (!rows)
    co_return FailWrap("failed to get order items", rows.error());
  std::vector<domain::OrderItem> items;
  items.reserve(static_cast<size_t>(rows->Size()));
  for (int i = 0; i < rows->Size(); ++i)
    items.push_back(ReadItem(*rows, i));
  co_return items;
}

}  // namespace repository
