#include "internal/repository/repository.hpp"
#include "internal/repository/rows.hpp"

namespace repository {

// One pass over the store's orders gives every figure: a failure fails the dashboard instead of
// showing zeros.
Task<Result<ports::OrderStats>> AnalyticsRepository::GetOrderStats(const Context& ctx,
                                                                   const std::string& store_id,
                                                                   domain::Time today,
                                                                   domain::Time month_start) {
  auto r =
      co_await db_->Scan(ctx, R"sql(
      SELECT COALESCE(SUM(total_amount) FILTER (WHERE created_at >= $2::timestamptz), 0),
             COUNT(*) FILTER (WHERE created_at >= $2::timestamptz),
             COALESCE(SUM(total_amount) FILTER (WHERE created_at >= $3::timestamptz), 0),
             COUNT(*) FILTER (WHERE created_at >= $3::timestamptz),
             COUNT(*) FILTER (WHERE payment_status = 'PENDING')
      FROM orders
      WHERE store_id = $1
        AND status != 'CANCELLED')sql",
                         pg::Args(store_id, rows::TimeParam(today), rows::TimeParam(month_start)));
  if (!r)
    co_return FailWrap("failed to get order figures", r.error());
  auto sales_today = rows::SumAt(*r, 0, 0);
  auto sales_this_month = rows::SumAt(*r, 0, 2);
  if (!sales_today || !sales_this_month)
    co_return FailWrap("failed to sum sales",
                       sales_today ? sales_this_month.error() : sales_today.error());
  ports::OrderStats stats;
  stats.total_sales_today = *sales_today;
  stats.total_orders_today = r->Int(0, 1);
  stats.total_sales_this_month = *sales_this_month;
  stats.total_orders_this_month = r->Int(0, 3);
  stats.pending_payments = r->Int(0, 4);
  co_return stats;
}

Task<Result<std::vector<ports::SalesData>>> AnalyticsRepository::GetSalesDataByDateRange(
    const Context& ctx, const std::string& store_id, domain::Time start, domain::Time end) {
  auto rows = co_await db_->Scan(
      ctx, R"sql(
      SELECT to_char(DATE(created_at), 'YYYY-MM-DD') AS date,
             SUM(total_amount) AS amount,
             COUNT(*) AS order_count
      FROM orders
      WHERE store_id = $1
        AND status != $2
        AND created_at BETWEEN $3::timestamptz AND $4::timestamptz
      GROUP BY DATE(created_at)
      ORDER BY DATE(created_at) ASC)sql",
      pg::Args(store_id, "CANCELLED", rows::TimeParam(start), rows::TimeParam(end)));
  if (!rows)
    co_return FailWrap("failed to get sales data", rows.error());
  std::vector<ports::SalesData> out;
  for (int i = 0; i < rows->Size(); ++i) {
    auto amount = rows::SumAt(*rows, i, 1);
    if (!amount)
      co_return FailWrap("failed to get sales data", amount.error());
    out.push_back(ports::SalesData{std::string(rows->Text(i, 0)), *amount, rows->Int(i, 2)});
  }
  co_return out;
}

Task<Result<AnalyticsRepository::InventoryFigures>> AnalyticsRepository::GetInventoryFigures(
    const Context& ctx, const std::string& store_id) {
  auto rows = co_await db_->Scan(ctx, R"sql(
      SELECT COUNT(*),
             COUNT(*) FILTER (WHERE stock_quantity <= 0),
             COUNT(*) FILTER (WHERE stock_quantity = 0),
             COALESCE(SUM(stock_quantity * price), 0)
      FROM products
      WHERE store_id = $1
        AND is_active = $2)sql",
                                 pg::Args(store_id, true));
  if (!rows)
    co_return FailWrap("failed to count products", rows.error());
  auto value = rows::SumAt(*rows, 0, 3);
  if (!value)
    co_return FailWrap("failed to sum stock value", value.error());
  co_return InventoryFigures{rows->Int(0, 0), rows->Int(0, 1), rows->Int(0, 2), *value};
}

}  // namespace repository
