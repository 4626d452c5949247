#pragma once

#include <string>

#include "internal/service/container.hpp"

namespace service {

using context::Context;

// t moved back by whole calendar units in the process's zone, keeping the clock time; a date
// that does not exist rolls forward (31 March minus one month is 3 March in a common year).
domain::Time SubtractCalendar(domain::Time t, int years, int months, int days);
// Midnight that begins t's day, and the first of its month, in the process's zone.
domain::Time StartOfDay(domain::Time t);
domain::Time StartOfMonth(domain::Time t);
// The start of the sales window for a period: "week", "month", "year"; anything else is a week.
domain::Time PeriodStart(domain::Time now, const std::string& period);

class AnalyticsService : public ports::AnalyticsService {
 public:
  explicit AnalyticsService(RepoContainer repo) : repo_(std::move(repo)) {}

  Task<Result<ports::DashboardMetrics>> GetDashboardMetrics(const Context& ctx,
                                                            const std::string& store_id) override;
  Task<Result<ports::InventoryAnalytics>> GetInventoryAnalytics(
      const Context& ctx, const std::string& store_id) override;
  Task<Result<std::vector<ports::SalesChartData>>> GetSalesAnalytics(
      const Context& ctx, const std::string& store_id, const std::string& period) override;

 private:
  RepoContainer repo_;
};

}  // namespace service
