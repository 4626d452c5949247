#pragma once

#include <string>

#include "internal/platform/parts.hpp"
#include "internal/reports/analytics_repository.hpp"

namespace service {

using context::Context;

// How far back the sales window of a period reaches: "week", "month", "year"; anything else is a
// week.
repository::AnalyticsRepository::CalendarSpan PeriodSpan(const std::string& period);

class AnalyticsService {
 public:
  explicit AnalyticsService(const platform::Parts& parts) : analytics_(parts.db) {}

  Task<Result<ports::DashboardMetrics>> GetDashboardMetrics(const Context& ctx,
                                                            const std::string& store_id);
  Task<Result<ports::InventoryAnalytics>> GetInventoryAnalytics(const Context& ctx,
                                                                const std::string& store_id);
  Task<Result<ports::SalesChart>> GetSalesAnalytics(const Context& ctx, const std::string& store_id,
                                                    const std::string& period);

 private:
  repository::AnalyticsRepository analytics_;
};

}  // namespace service
