#pragma once

#include <string>

#include "internal/service/container.hpp"

namespace service {

using context::Context;

// How far back the sales window of a period reaches: "week", "month", "year"; anything else is a
// week.
repository::AnalyticsRepository::CalendarSpan PeriodSpan(const std::string& period);

class AnalyticsService : public ports::AnalyticsService {
 public:
  explicit AnalyticsService(RepoContainer repo) : repo_(std::move(repo)) {}

  Task<Result<ports::DashboardMetrics>> GetDashboardMetrics(const Context& ctx,
                                                            const std::string& store_id) override;
  Task<Result<ports::InventoryAnalytics>> GetInventoryAnalytics(
      const Context& ctx, const std::string& store_id) override;
  Task<Result<ports::SalesChart>> GetSalesAnalytics(const Context& ctx, const std::string& store_id,
                                                    const std::string& period) override;

 private:
  RepoContainer repo_;
};

}  // namespace service
