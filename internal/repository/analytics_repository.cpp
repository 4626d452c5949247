/*
 * Computes the dashboard's order figures, a daily sales series and the inventory figures of one
 * store, each in a single aggregate statement. The two order queries first fix the store's time
 * zone and window start in a one-row clock and then LEFT JOIN the orders to it, so a store without
 * orders still gets a row with its zone. Cancelled and refunded orders are excluded by both. A
 * failed statement or sum is returned as an error, never as a zero.
 */
#include "internal/repository/repository.hpp"
#include "internal/repository/rows.hpp"

namespace repository {

// One pass over the store's orders gives every figure: a failure fails the dashboard instead of
// showing zeros. Today and this month begin at midnight on the store's own clock, drawn once
// (MATERIALIZED, as in the reports: an inlined clock runs store_zone per order).
Task<Result<ports::OrderStats>> AnalyticsRepository::GetOrderStats(const Context& ctx,
                                                                   const std::string& store_id,
                                                                   domain::Time now) {
  // The first AT TIME ZONE turns now into the store's wall clock, and the second turns the
  // truncated wall time back into an instant. At 02:00 UTC on 2024-05-01 a New York store is still
  // at 22:00 on 04-30, so its day starts at 04:00 UTC on 04-30 and its month at 04:00 UTC on
  // 04-01. The order conditions belong in ON: in a WHERE they would remove the only row of a store
  // without orders. That row's nulls pass none of the filters, so its counts are zero.
  auto r = co_await db_->ScanStale(ctx, R"sql(
      WITH clock AS MATERIALIZED (
        SELECT zone,
               date_trunc('day', $2::timestamptz AT TIME ZONE zone) AT TIME ZONE zone AS day_start,
               date_trunc('month', $2::timestamptz AT TIME ZONE zone) AT TIME ZONE zone AS month_start
        FROM store_zone($1) AS zone
      )
      SELECT COALESCE(SUM(total_amount) FILTER (WHERE created_at >= clock.day_start), 0),
             COUNT(*) FILTER (WHERE created_at >= clock.day_start),
             COALESCE(SUM(total_amount) FILTER (WHERE created_at >= clock.month_start), 0),
             COUNT(*) FILTER (WHERE created_at >= clock.month_start),
             COUNT(*) FILTER (WHERE payment_status = 'PENDING'),
             clock.zone
      FROM clock
      LEFT JOIN orders
        ON store_id = $1
       AND status != 'CANCELLED'
       AND payment_status != 'REFUNDED'
      GROUP BY clock.zone)sql",
                                   pg::Args(store_id, rows::TimeParam(now)));
  if (!r)
    co_return FailWrap("failed to get order figures", r.error());
  auto sales_today = rows::SumAt(*r, 0, 0);
  auto sales_this_month = rows::SumAt(*r, 0, 2);
  // Both sums are checked before either is used; if both failed, today's error is the one
  // reported.
  if (!sales_today || !sales_this_month)
    co_return FailWrap("failed to sum sales",
                       sales_today ? sales_this_month.error() : sales_today.error());
  ports::OrderStats stats;
  stats.total_sales_today = *sales_today;
  stats.total_orders_today = r->Int(0, 1);
  stats.total_sales_this_month = *sales_this_month;
  stats.total_orders_this_month = r->Int(0, 3);
  // Unlike the other figures this has no time limit: it counts pending payments of any age.
  stats.pending_payments = r->Int(0, 4);
  stats.timezone = std::string(r->Text(0, 5));
  co_return stats;
}

// Days are the store's calendar days; the window starts the given calendar units before now on
// the store's clock (see calendar_back).
Task<Result<AnalyticsRepository::DailySales>> AnalyticsRepository::GetDailySales(
    const Context& ctx, const std::string& store_id, domain::Time now, CalendarSpan back) {
  // Only days with orders get a row, so the series can have gaps. The window includes both ends,
  // from the computed start up to now. Days are written as YYYY-MM-DD, so sorting them as text is
  // sorting by date.
  auto rows = co_await db_->ScanStale(
      ctx, R"sql(
      WITH clock AS MATERIALIZED (
        SELECT zone,
               calendar_back($2::timestamptz, zone, $3, $4, $5) AS start
        FROM store_zone($1) AS zone
      )
      SELECT clock.zone,
             to_char((created_at AT TIME ZONE clock.zone)::date, 'YYYY-MM-DD') AS day,
             SUM(total_amount) AS amount,
             COUNT(created_at) AS order_count
      FROM clock
      LEFT JOIN orders
        ON store_id = $1
       AND status != 'CANCELLED'
       AND payment_status != 'REFUNDED'
       AND created_at BETWEEN clock.start AND $2::timestamptz
      GROUP BY clock.zone, day
      ORDER BY day ASC NULLS FIRST)sql",
      pg::Args(store_id, rows::TimeParam(now), back.years, back.months, back.days));
  if (!rows)
    co_return FailWrap("failed to get sales data", rows.error());
  DailySales out;
  for (int i = 0; i < rows->Size(); ++i) {
    // Read before the null check, because the row without a day is the one that brings the zone
    // when nothing was sold.
    out.timezone = std::string(rows->Text(i, 0));
    if (rows->IsNull(i, 1))
      continue;  // the row that carries the zone alone when there were no sales
    auto amount = rows::SumAt(*rows, i, 2);
    if (!amount)
      co_return FailWrap("failed to get sales data", amount.error());
    out.days.push_back(ports::SalesData{std::string(rows->Text(i, 1)), *amount, rows->Int(i, 3)});
  }
  co_return out;
}

Task<Result<AnalyticsRepository::InventoryFigures>> AnalyticsRepository::GetInventoryFigures(
    const Context& ctx, const std::string& store_id) {
  // Aggregates without GROUP BY return exactly one row, so row 0 can be read even for a store with
  // no products. Only active products are counted.
  auto rows = co_await db_->ScanStale(ctx, R"sql(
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
  // Filled by position, so the order of the select list must follow the order of the struct's
  // members.
  co_return InventoryFigures{rows->Int(0, 0), rows->Int(0, 1), rows->Int(0, 2), *value};
}

}  // namespace repository
