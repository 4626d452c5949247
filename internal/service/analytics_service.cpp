/*
 * Gathers sales and stock figures of one store for the dashboard, the sales chart and the
 * inventory view. The database does the counting; the code here works out the time windows, calls
 * the analytics repository and copies the rows into the result types. Windows are calculated in
 * the process's local time zone by splitting a time into calendar fields, changing them and
 * joining them again. The first query that fails ends the call, so no partly filled result is
 * returned.
 */
#include "internal/service/analytics_service.hpp"

#include <ctime>

namespace service {
namespace {

// floor rounds towards the past even before 1970: -0.5 s gives second -1, and Fraction then gives
// +0.5 s, so the two always add up to the original time.
std::tm Local(domain::Time t) {
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// mktime carries fields that are out of range, which the calendar arithmetic relies on. tm_isdst =
// -1 makes it work out daylight saving for the new date; the old flag could move the result by an
// hour.
domain::Time FromLocal(std::tm tm, std::chrono::nanoseconds fraction) {
  tm.tm_isdst = -1;
  const std::time_t secs = std::mktime(&tm);
  return domain::Time(std::chrono::seconds(secs)) + fraction;
}

std::chrono::nanoseconds Fraction(domain::Time t) {
  return t - std::chrono::floor<std::chrono::seconds>(t);
}

std::vector<ports::SalesChartData> Chart(const std::vector<ports::SalesData>& rows) {
  std::vector<ports::SalesChartData> out;
  out.reserve(rows.size());
  for (const auto& r : rows)
    out.push_back({r.date, r.amount, r.order_count});
  return out;
}

}  // namespace

// Subtracts calendar units, not fixed lengths, and keeps the local time of day. In January tm_mon
// is 0, so one month less is -1, which mktime turns into December of the year before. 31 March
// less one month is 31 February, which it carries on to 3 March, or 2 March in a leap year.
domain::Time SubtractCalendar(domain::Time t, int years, int months, int days) {
  std::tm tm = Local(t);
  tm.tm_year -= years;
  tm.tm_mon -= months;
  tm.tm_mday -= days;
  return FromLocal(tm, Fraction(t));
}

domain::Time StartOfDay(domain::Time t) {
  std::tm tm = Local(t);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  return FromLocal(tm, {});
}

domain::Time StartOfMonth(domain::Time t) {
  std::tm tm = Local(t);
  tm.tm_mday = 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  return FromLocal(tm, {});
}

domain::Time PeriodStart(domain::Time now, const std::string& period) {
  if (period == "month")
    return SubtractCalendar(now, 0, 1, 0);
  if (period == "year")
    return SubtractCalendar(now, 1, 0, 0);
  // Any period other than "month" or "year", the empty string included, ends up as seven days.
  return SubtractCalendar(now, 0, 0, 7);
}

Task<Result<ports::DashboardMetrics>> AnalyticsService::GetDashboardMetrics(
    const Context& ctx, const std::string& store_id) {
  // Taken once, so that today, this month and the trend are measured from the same moment even
  // when the queries run across midnight.
  const auto now = timeutil::Now();
  auto stats = co_await repo_.repo->analytics.GetOrderStats(ctx, store_id, StartOfDay(now),
                                                            StartOfMonth(now));
  if (!stats)
    co_return FailWrap("failed to get order figures", stats.error());
  // One statement counts the products and the low-stock ones.
  auto figures = co_await repo_.repo->analytics.GetInventoryFigures(ctx, store_id);
  if (!figures) {
    co_return FailWrap("failed to get low stock products", figures.error());
  }
  // The trend starts at the present time of day seven days ago, not at midnight as today's figures
  // do.
  auto trend = co_await repo_.repo->analytics.GetSalesDataByDateRange(
      ctx, store_id, SubtractCalendar(now, 0, 0, 7), now);
  if (!trend) {
    co_return FailWrap("failed to get sales trend", trend.error());
  }
  ports::DashboardMetrics m;
  m.total_sales_today = stats->total_sales_today;
  m.total_sales_this_month = stats->total_sales_this_month;
  m.total_orders_today = stats->total_orders_today;
  m.total_orders_this_month = stats->total_orders_this_month;
  m.low_stock_items = figures->low_stock;
  m.pending_payments = stats->pending_payments;
  m.total_products = figures->products;
  m.total_customers = 0;
  m.sales_trend = Chart(*trend);
  co_return m;
}

Task<Result<std::vector<ports::SalesChartData>>> AnalyticsService::GetSalesAnalytics(
    const Context& ctx, const std::string& store_id, const std::string& period) {
  const auto now = timeutil::Now();
  auto rows = co_await repo_.repo->analytics.GetSalesDataByDateRange(ctx, store_id,
                                                                     PeriodStart(now, period), now);
  if (!rows) {
    co_return FailWrap("failed to get sales analytics", rows.error());
  }
  co_return Chart(*rows);
}

// The stock value counts every active product, summed by the database in one statement.
Task<Result<ports::InventoryAnalytics>> AnalyticsService::GetInventoryAnalytics(
    const Context& ctx, const std::string& store_id) {
  // The dashboard uses this same query, so product and low-stock counts have one definition in
  // both views.
  auto figures = co_await repo_.repo->analytics.GetInventoryFigures(ctx, store_id);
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
