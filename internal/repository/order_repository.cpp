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

constexpr const char* kItemColumns =
    "oi.id, oi.order_id, oi.product_id, oi.variant_id, oi.quantity, oi.unit_price, oi.total_price, "
    "coalesce(oi.cost_price, 0), coalesce(oi.discount, 0), coalesce(oi.tax, 0), "
    "coalesce(oi.product_name, ''), "
    "coalesce(oi.product_sku, ''), coalesce(oi.variant_name, ''), extract(epoch from "
    "oi.created_at), "
    "extract(epoch from oi.updated_at)";
constexpr int kItemColumnCount = 15;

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
  s.Method = rows::Member(o, "method");
  s.Carrier = rows::Member(o, "carrier");
  s.TrackingNumber = rows::Member(o, "tracking_number");
  s.TrackingURL = rows::Member(o, "tracking_url");
  s.EstimatedDelivery = JsonTime(o, "estimated_delivery");
  s.ShippedAt = JsonTime(o, "shipped_at");
  s.DeliveredAt = JsonTime(o, "delivered_at");
  s.ShippingCost = rows::MoneyAt(r, i, cost);
  return s;
}

domain::Order ReadOrder(const pg::Rows& r, int i) {
  domain::Order o;
  o.ID = r.Text(i, 0);
  o.StoreID = r.Text(i, 1);
  o.CustomerID = r.OptText(i, 2);
  o.OrderNumber = r.Text(i, 3);
  o.CustomerName = r.Text(i, 4);
  o.CustomerEmail = r.Text(i, 5);
  o.CustomerPhone = r.Text(i, 6);
  o.CustomerAddress = r.Text(i, 7);
  o.Subtotal = rows::MoneyAt(r, i, 8);
  o.DiscountAmount = rows::MoneyAt(r, i, 9);
  o.TaxAmount = rows::MoneyAt(r, i, 10);
  o.ShippingAmount = rows::MoneyAt(r, i, 11);
  o.TotalAmount = rows::MoneyAt(r, i, 12);
  o.Status.value = r.Text(i, 13);
  o.PaymentStatus.value = r.Text(i, 14);
  o.PaymentMethod.value = r.Text(i, 15);
  o.PaymentRef = r.Text(i, 16);
  o.Notes = r.Text(i, 17);
  o.CustomerNotes = r.Text(i, 18);
  o.Source = r.Text(i, 19);
  o.InvoiceID = r.OptText(i, 20);
  o.ShippingInfo = ReadShipping(r, i, 21, 32);
  o.Metadata = r.IsNull(i, 22) ? "" : std::string(r.Text(i, 22));
  o.CreatedAt = rows::TimeAt(r, i, 23);
  o.UpdatedAt = rows::TimeAt(r, i, 24);
  o.ConfirmedAt = rows::OptTime(r, i, 25);
  o.PaidAt = rows::OptTime(r, i, 26);
  o.ShippedAt = rows::OptTime(r, i, 27);
  o.DeliveredAt = rows::OptTime(r, i, 28);
  o.CompletedAt = rows::OptTime(r, i, 29);
  o.CancelledAt = rows::OptTime(r, i, 30);
  o.StockReleasedAt = rows::OptTime(r, i, 31);
  return o;
}

domain::OrderItem ReadItem(const pg::Rows& r, int i) {
  domain::OrderItem it;
  it.ID = r.Text(i, 0);
  it.OrderID = r.Text(i, 1);
  it.ProductID = r.Text(i, 2);
  it.VariantID = r.OptText(i, 3);
  it.Quantity = r.Int(i, 4);
  it.UnitPrice = rows::MoneyAt(r, i, 5);
  it.TotalPrice = rows::MoneyAt(r, i, 6);
  it.CostPrice = rows::MoneyAt(r, i, 7);
  it.Discount = rows::MoneyAt(r, i, 8);
  it.Tax = rows::MoneyAt(r, i, 9);
  it.ProductName = r.Text(i, 10);
  it.ProductSKU = r.Text(i, 11);
  it.VariantName = r.Text(i, 12);
  it.CreatedAt = rows::TimeAt(r, i, 13);
  it.UpdatedAt = rows::TimeAt(r, i, 14);
  if (!r.IsNull(i, kItemColumnCount))
    it.Product = std::make_shared<domain::Product>(ReadProduct(r, i, kItemColumnCount));
  return it;
}

// Items of the given orders with their products (deactivated ones too), in one statement.
std::string ItemsQuery() {
  return std::string("SELECT ") + kItemColumns + ", " + ProductColumns("p") +
         " FROM order_items oi LEFT JOIN products p ON p.id = oi.product_id "
         "WHERE oi.order_id = ANY(ARRAY(SELECT json_array_elements_text($1::json))::uuid[])";
}

std::string ShippingJSON(const domain::ShippingInfo& s) {
  return domain::ToJSON(s);
}

pg::Params OrderParams(const domain::Order& o) {
  return pg::Args(
      o.ID.empty() ? std::nullopt : std::optional<std::string>(o.ID), o.StoreID, o.OrderNumber,
      o.CustomerName, o.CustomerEmail, o.CustomerPhone, o.CustomerAddress, o.Subtotal, o.TaxAmount,
      o.DiscountAmount, o.TotalAmount, o.Status.value, o.PaymentStatus.value, o.Notes, o.Source,
      rows::TimeParam(o.CreatedAt), rows::TimeParam(o.UpdatedAt), rows::OptTimeParam(o.PaidAt),
      rows::OptTimeParam(o.ShippedAt), rows::OptTimeParam(o.DeliveredAt), o.CustomerID,
      o.ShippingAmount, o.PaymentMethod.value, o.PaymentRef, o.CustomerNotes, o.InvoiceID,
      ShippingJSON(o.ShippingInfo),
      o.Metadata.empty() ? std::nullopt : std::optional<std::string>(o.Metadata),
      rows::OptTimeParam(o.ConfirmedAt), rows::OptTimeParam(o.CompletedAt),
      rows::OptTimeParam(o.CancelledAt), rows::OptTimeParam(o.StockReleasedAt));
}

}  // namespace

Task<Result<>> Repository::CreateOrder(const Context& ctx, domain::Order& o,
                                       std::vector<domain::OrderItem>& items) {
  if (o.Source.empty())
    o.Source = "manual";
  if (o.Status.empty())
    o.Status = domain::OrderStatusPending;
  if (o.PaymentStatus.empty())
    o.PaymentStatus = domain::PaymentStatusPending;
  o.CreatedAt = rows::OrNow(o.CreatedAt);
  o.UpdatedAt = rows::OrNow(o.UpdatedAt);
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
  o.ID = inserted->Text(0, 0);
  if (items.empty())
    co_return Result<>{};

  std::string sql =
      "INSERT INTO order_items (id, order_id, product_id, quantity, unit_price, total_price, "
      "cost_price, discount, "
      "created_at, updated_at, variant_id, tax, product_name, product_sku, variant_name) VALUES ";
  pg::Params params;
  const std::string now = rows::TimeParam(timeutil::Now());
  for (size_t i = 0; i < items.size(); ++i) {
    auto& it = items[i];
    it.OrderID = o.ID;
    it.CreatedAt = rows::OrNow(it.CreatedAt);
    it.UpdatedAt = rows::OrNow(it.UpdatedAt);
    const size_t b = params.size();
    auto n = [b](int k) { return "$" + std::to_string(b + static_cast<size_t>(k)); };
    sql += (i ? ", (" : "(") + std::string("coalesce(") + n(1) + "::uuid, gen_random_uuid()), " +
           n(2) + "::uuid, " + n(3) + "::uuid, " + n(4) + "::bigint, " + n(5) + "::numeric, " +
           n(6) + "::numeric, " + n(7) + "::numeric, " + n(8) + "::numeric, " + n(9) +
           "::timestamptz, " + n(10) + "::timestamptz, " + n(11) + "::uuid, " + n(12) +
           "::numeric, " + n(13) + ", " + n(14) + ", " + n(15) + ")";
    auto row =
        pg::Args(it.ID.empty() ? std::nullopt : std::optional<std::string>(it.ID), it.OrderID,
                 it.ProductID, it.Quantity, it.UnitPrice, it.TotalPrice, it.CostPrice, it.Discount,
                 rows::TimeParam(it.CreatedAt), rows::TimeParam(it.UpdatedAt), it.VariantID, it.Tax,
                 it.ProductName, it.ProductSKU, it.VariantName);
    params.insert(params.end(), row.begin(), row.end());
  }
  auto itemsInserted = co_await db_->Query(ctx, sql + " RETURNING id", params);
  if (!itemsInserted)
    co_return FailWrap("failed to create order items", itemsInserted.error());
  for (int i = 0; i < itemsInserted->Size() && i < static_cast<int>(items.size()); ++i) {
    items[static_cast<size_t>(i)].ID = itemsInserted->Text(i, 0);
  }
  co_return Result<>{};
}

Task<Result<std::optional<domain::Order>>> Repository::GetOrderByID(const Context& ctx,
                                                                    const std::string& id,
                                                                    bool forUpdate) {
  std::string sql = std::string("SELECT ") + kOrderColumns + " FROM orders WHERE id = $1 LIMIT 1";
  if (forUpdate)
    sql += " FOR UPDATE";
  // A locking read runs alone; a plain one may share a pipeline. (Kept out of a conditional
  // expression: g++ 12 mishandles co_await in the branches of ?:.)
  Result<pg::Rows> rows;
  if (forUpdate)
    rows = co_await db_->Query(ctx, sql, pg::Args(id));
  else
    rows = co_await db_->Read(ctx, sql, pg::Args(id));
  if (!rows)
    co_return FailWrap("failed to get order", rows.error());
  if (rows->Size() == 0)
    co_return std::optional<domain::Order>{};
  domain::Order order = ReadOrder(*rows, 0);
  const pg::Params itemArgs = pg::Args(rows::IdsJSON(std::vector<std::string>{order.ID}));
  auto items = co_await db_->Read(ctx, ItemsQuery(), itemArgs);
  if (!items)
    co_return FailWrap("failed to get order", items.error());
  for (int i = 0; i < items->Size(); ++i)
    order.OrderItems.push_back(ReadItem(*items, i));
  co_return std::optional<domain::Order>(std::move(order));
}

Task<Result<std::pair<std::vector<domain::Order>, int64_t>>> Repository::GetOrdersByStoreID(
    const Context& ctx, const std::string& storeID, const ports::PaginationParams& params,
    const std::string& status, const std::string& paymentStatus) {
  std::string where = " FROM orders WHERE store_id = $1";
  pg::Params args = pg::Args(storeID);
  if (!status.empty()) {
    args.push_back(status);
    where += " AND status = $" + std::to_string(args.size());
  }
  if (!paymentStatus.empty()) {
    args.push_back(paymentStatus);
    where += " AND payment_status = $" + std::to_string(args.size());
  }
  auto count = co_await db_->Read(ctx, "SELECT count(*)" + where, args);
  if (!count)
    co_return FailWrap("failed to count orders", count.error());
  const int64_t pageSize = params.PageSize > 0 ? params.PageSize : 20;
  const int64_t offset = params.Page > 0 ? (params.Page - 1) * pageSize : 0;
  args.push_back(std::to_string(pageSize));
  args.push_back(std::to_string(offset));
  const std::string sql = std::string("SELECT ") + kOrderColumns + where + " ORDER BY " +
                          rows::SortClause("orders", params.SortBy, params.SortDir) + " LIMIT $" +
                          std::to_string(args.size() - 1) + "::bigint OFFSET $" +
                          std::to_string(args.size()) + "::bigint";
  auto page = co_await db_->Read(ctx, sql, args);
  if (!page)
    co_return FailWrap("failed to get orders", page.error());
  std::vector<domain::Order> orders;
  std::vector<std::string> ids;
  std::map<std::string, size_t> index;
  for (int i = 0; i < page->Size(); ++i) {
    orders.push_back(ReadOrder(*page, i));
    index[orders.back().ID] = orders.size() - 1;
    ids.push_back(orders.back().ID);
  }
  if (!ids.empty()) {
    const pg::Params itemArgs = pg::Args(rows::IdsJSON(ids));
    auto items = co_await db_->Read(ctx, ItemsQuery(), itemArgs);
    if (!items)
      co_return FailWrap("failed to get orders", items.error());
    for (int i = 0; i < items->Size(); ++i) {
      auto item = ReadItem(*items, i);
      orders[index[item.OrderID]].OrderItems.push_back(std::move(item));
    }
  }
  co_return std::pair{std::move(orders), count->Int(0, 0)};
}

Task<Result<>> Repository::UpdateOrder(const Context& ctx, domain::Order& o) {
  o.UpdatedAt = timeutil::Now();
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
  if (!rows)
    co_return FailWrap("failed to update order", rows.error());
  co_return Result<>{};
}

Task<Result<std::string>> Repository::GenerateOrderNumber(const Context& ctx,
                                                          const std::string& storeID) {
  const std::string today = timeutil::LocalDate(timeutil::Now());
  const std::string prefix = "ORD-" + today.substr(0, 4) + today.substr(5, 2) + today.substr(8, 2);
  // Inside a transaction this lock holds until it ends, so two creations never count alike.
  // Without the lock or the count the number could repeat: either failure fails the order.
  auto locked = co_await db_->Query(ctx, "SELECT pg_advisory_xact_lock(hashtext($1))",
                                    pg::Args("order-number:" + storeID));
  if (!locked)
    co_return FailWrap("failed to lock order numbering", locked.error());
  auto rows = co_await db_->Query(
      ctx, "SELECT count(*) FROM orders WHERE store_id = $1 AND order_number LIKE $2",
      pg::Args(storeID, prefix + "%"));
  if (!rows)
    co_return FailWrap("failed to count the day's orders", rows.error());
  co_return logger::Sprintf("%s-%04d", prefix, rows->Int(0, 0) + 1);
}

Task<Result<std::vector<domain::OrderItem>>> Repository::GetOrderItemsByOrderID(
    const Context& ctx, const std::string& orderID) {
  const pg::Params args = pg::Args(rows::IdsJSON(std::vector<std::string>{orderID}));
  auto rows = co_await db_->Read(ctx, ItemsQuery(), args);
  if (!rows)
    co_return FailWrap("failed to get order items", rows.error());
  std::vector<domain::OrderItem> items;
  for (int i = 0; i < rows->Size(); ++i)
    items.push_back(ReadItem(*rows, i));
  co_return items;
}

}  // namespace repository
