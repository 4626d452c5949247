#include "internal/reports/analytics_repository.hpp"
#include "internal/database/rows.hpp"

namespace repository {

// The figures come from the store's days and its catalogue's tally (store_sales_days and
// store_catalogues, kept by the writes), so they cost the same for ten orders or a million: a
// failure fails the dashboard instead of showing zeros. Today and this month are the store's own
// calendar's, on its clock of now.
Task<Result<ports::OrderStats>> AnalyticsRepository::GetOrderStats(const Context& ctx,
                                                                   const std::string& store_id,
                                                                   domain::Time now) {
  auto r = co_await db_->ScanStale(ctx, R"sql(
      WITH clock AS MATERIALIZED (
        SELECT zone,
               ($2::timestamptz AT TIME ZONE zone)::date AS today,
               date_trunc('month', $2::timestamptz AT TIME ZONE zone)::date AS month_start
        FROM store_zone($1) AS zone
      )
      SELECT COALESCE(SUM(total) FILTER (WHERE day >= clock.today), 0),
             COALESCE(SUM(orders) FILTER (WHERE day >= clock.today), 0),
             COALESCE(SUM(total) FILTER (WHERE day >= clock.month_start), 0),
             COALESCE(SUM(orders) FILTER (WHERE day >= clock.month_start), 0),
             COALESCE(SUM(pending_payments), 0),
             clock.zone,
             (SELECT COALESCE(max(active_products), 0)
              FROM store_catalogues
              WHERE store_id = $1),
             (SELECT COALESCE(max(sold_out), 0)
              FROM store_catalogues
              WHERE store_id = $1)
      FROM clock
      LEFT JOIN store_sales_days
        ON store_id = $1
      GROUP BY clock.zone)sql",
                                   pg::Args(store_id, rows::TimeParam(now)));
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
  stats.timezone = std::string(r->Text(0, 5));
  stats.products = r->Int(0, 6);
  stats.sold_out = r->Int(0, 7);
  co_return stats;
}

// Days are the store's calendar days; the window starts the given calendar units before now on
// the store's clock (see calendar_back), so its first day is read from the orders from that
// time on, and the whole days after it from the store's days. (Today's figures are today's
// orders so far: an order is never placed later than the clock of its creation.)
Task<Result<AnalyticsRepository::DailySales>> AnalyticsRepository::GetDailySales(
    const Context& ctx, const std::string& store_id, domain::Time now, CalendarSpan back) {
  auto rows = co_await db_->ScanStale(
      ctx, R"sql(
      WITH clock AS MATERIALIZED (
        SELECT zone,
               start,
               (start AT TIME ZONE zone)::date AS first_day,
               ($2::timestamptz AT TIME ZONE zone)::date AS today
        FROM store_zone($1) AS zone,
             calendar_back($2::timestamptz, zone, $3, $4, $5) AS start
      ),
      sales AS (
        SELECT clock.first_day AS day,
               SUM(o.total_amount) AS amount,
               COUNT(*) AS orders
        FROM clock
        JOIN orders AS o
          ON o.store_id = $1
         AND o.status != 'CANCELLED'
         AND o.payment_status != 'REFUNDED'
         AND o.created_at BETWEEN clock.start AND $2::timestamptz
         AND o.created_at < local_midnight(clock.first_day + 1, clock.zone)
        GROUP BY clock.first_day
        UNION ALL
        SELECT d.day,
               d.total,
               d.orders
        FROM clock
        JOIN store_sales_days AS d
          ON d.store_id = $1
         AND d.day > clock.first_day
         AND d.day <= clock.today
        WHERE d.orders > 0
      )
      SELECT clock.zone,
             to_char(sales.day, 'YYYY-MM-DD'),
             sales.amount,
             sales.orders
      FROM clock
      LEFT JOIN sales ON true
      ORDER BY sales.day ASC NULLS FIRST)sql",
      pg::Args(store_id, rows::TimeParam(now), back.years, back.months, back.days));
  if (!rows)
    co_return FailWrap("failed to get sales data", rows.error());
  DailySales out;
  for (int i = 0; i < rows->Size(); ++i) {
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
  co_return InventoryFigures{rows->Int(0, 0), rows->Int(0, 1), rows->Int(0, 2), *value};
}

}  // namespace repository
