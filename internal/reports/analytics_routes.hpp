/*
 * Declares the handler of the figures' routes, which keeps a shared analytics service and passes
 * each request's store to it. The handlers expect a checked caller, so they are registered on the
 * signed-in group.
 */
#pragma once

#include "internal/platform/area.hpp"
#include "internal/reports/analytics_service.hpp"

namespace handler {

// Figures: the dashboard, sales and inventory analytics.
class AnalyticsHandler : public Area {
 public:
  explicit AnalyticsHandler(const platform::Parts& parts)
      : Area(parts), analytics_service_(parts.Use<service::AnalyticsService>()) {}

  void Register(Routes& r);

  Task<void> GetDashboard(http::Ctx& c, const Principal& p);
  Task<void> GetSalesAnalytics(http::Ctx& c, const Principal& p);
  Task<void> GetInventoryAnalytics(http::Ctx& c, const Principal& p);

 private:
  std::shared_ptr<service::AnalyticsService> analytics_service_;
};

}  // namespace handler
