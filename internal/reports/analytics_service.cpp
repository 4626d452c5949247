/*
 * Turns the repository's figures into the answers of the analytics routes. A period word becomes a
 * calendar span, the repository reads the days in it, and the rows become chart points. A failed
 * read is wrapped with its context and returned, so no partly filled answer leaves here.
 */
#include "internal/reports/analytics_service.hpp"

namespace service {
namespace {

// Keeps the rows' order and adds no points: a day without sales is absent from the chart, not
// shown as zero.
std::vector<ports::SalesChartData> Chart(const std::vector<ports::SalesData>& rows) {
  std::vector<ports::SalesChartData> out;
  out.reserve(rows.size());
  for (const auto& r : rows)
    out.push_back({r.date, r.amount, r.order_count});
  return out;
}

}  // namespace

// Any word but "month" and "year" gives seven days, "week" included. Going back 7 days from the
// 15th at 10:00 starts on the 8th at 10:00, so a chart can hold eight dates, the first one only in
// part.
repository::AnalyticsRepository::CalendarSpan PeriodSpan(const std::string& period) {
  if (period == "month")
    return {.years = 0, .months = 1, .days = 0};
  if (period == "year")
    return {.years = 1, .months = 0, .days = 0};
  return {.years = 0, .months = 0, .days = 7};
}

Task<Result<ports::DashboardMetrics>> AnalyticsService::GetDashboardMetrics(
    const Context& ctx, const std::string& store_id) {
  // Taken once for both reads, so that the totals and the trend agree on which day is today even
  // when midnight falls between them.
  const auto now = timeutil::Now();
  auto stats = co_await analytics_.GetOrderStats(ctx, store_id, now);
  if (!stats)
    co_return FailWrap("failed to get order figures", stats.error());
  auto trend = co_await analytics_.GetDailySales(ctx, store_id, now, PeriodSpan("week"));
  if (!trend) {
    co_return FailWrap("failed to get sales trend", trend.error());
  }
  ports::DashboardMetrics m;
  m.total_sales_today = stats->total_sales_today;
  m.total_sales_this_month = stats->total_sales_this_month;
  m.total_orders_today = stats->total_orders_today;
  m.total_orders_this_month = stats->total_orders_this_month;
  m.low_stock_items = stats->sold_out;
  m.pending_payments = stats->pending_payments;
  m.total_products = stats->products;
  m.total_customers = 0;
  m.sales_trend = Chart(trend->days);
  m.timezone = stats->timezone;
  co_return m;
}

Task<Result<ports::SalesChart>> AnalyticsService::GetSalesAnalytics(const Context& ctx,
                                                                    const std::string& store_id,
                                                                    const std::string& period) {
  // The zone comes back with the days, also when there were no sales, so an empty chart still
  // names its clock.
  auto sales =
      co_await analytics_.GetDailySales(ctx, store_id, timeutil::Now(), PeriodSpan(period));
  if (!sales) {
    co_return FailWrap("failed to get sales analytics", sales.error());
  }
  co_return ports::SalesChart{sales->timezone, Chart(sales->days)};
}

// The stock value counts every active product, summed by the database in one statement.
Task<Result<ports::InventoryAnalytics>> AnalyticsService::GetInventoryAnalytics(
    const Context& ctx, const std::string& store_id) {
  auto figures = co_await analytics_.GetInventoryFigures(ctx, store_id);
  if (!figures) {
    co_return FailWrap("failed to count products", figures.error());
  }
  ports::InventoryAnalytics a;
  a.total_products = figures->products;
  a.total_stock_value = figures->stock_value;
  a.low_stock_count = figures->low_stock;
  a.out_of_stock_count = figures->out_of_stock;
  a.top_selling_products = std::vector<ports::ProductSalesData>{};
  co_return a;
}

}  // namespace service
