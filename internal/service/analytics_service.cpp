#include "internal/service/analytics_service.hpp"

#include <ctime>

namespace service {
namespace {

std::tm Local(domain::Time t) {
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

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
  for (const auto& r : rows)
    out.push_back({r.Date, r.Amount, r.OrderCount});
  return out;
}

}  // namespace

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
  return SubtractCalendar(now, 0, 0, 7);
}

Task<Result<ports::DashboardMetrics>> analyticsService::GetDashboardMetrics(
    const Context& ctx, const std::string& storeID) {
  const auto now = timeutil::Now();
  auto stats = co_await repo_.Repo->GetOrderStats(ctx, storeID, StartOfDay(now), StartOfMonth(now));
  if (!stats)
    co_return FailWrap("failed to get order figures", stats.error());
  // One statement counts the products and the low-stock ones.
  auto figures = co_await repo_.Repo->GetInventoryFigures(ctx, storeID);
  if (!figures) {
    co_return FailWrap("failed to get low stock products", figures.error());
  }
  auto trend = co_await repo_.Repo->GetSalesDataByDateRange(ctx, storeID,
                                                            SubtractCalendar(now, 0, 0, 7), now);
  if (!trend) {
    co_return FailWrap("failed to get sales trend", trend.error());
  }
  ports::DashboardMetrics m;
  m.TotalSalesToday = stats->TotalSalesToday;
  m.TotalSalesThisMonth = stats->TotalSalesThisMonth;
  m.TotalOrdersToday = stats->TotalOrdersToday;
  m.TotalOrdersThisMonth = stats->TotalOrdersThisMonth;
  m.LowStockItems = figures->lowStock;
  m.PendingPayments = stats->PendingPayments;
  m.TotalProducts = figures->products;
  m.TotalCustomers = 0;
  m.SalesTrend = Chart(*trend);
  co_return m;
}

Task<Result<std::vector<ports::SalesChartData>>> analyticsService::GetSalesAnalytics(
    const Context& ctx, const std::string& storeID, const std::string& period) {
  const auto now = timeutil::Now();
  auto rows =
      co_await repo_.Repo->GetSalesDataByDateRange(ctx, storeID, PeriodStart(now, period), now);
  if (!rows) {
    co_return FailWrap("failed to get sales analytics", rows.error());
  }
  co_return Chart(*rows);
}

// The stock value counts every active product, summed by the database in one statement.
Task<Result<ports::InventoryAnalytics>> analyticsService::GetInventoryAnalytics(
    const Context& ctx, const std::string& storeID) {
  auto figures = co_await repo_.Repo->GetInventoryFigures(ctx, storeID);
  if (!figures) {
    co_return FailWrap("failed to count products", figures.error());
  }
  ports::InventoryAnalytics a;
  a.TotalProducts = figures->products;
  a.TotalStockValue = figures->stockValue;
  a.LowStockCount = figures->lowStock;
  a.OutOfStockCount = figures->outOfStock;
  a.TopSellingProducts = std::vector<ports::ProductSalesData>{};
  co_return a;
}

}  // namespace service
