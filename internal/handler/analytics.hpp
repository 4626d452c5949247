#pragma once

#include "internal/handler/handler.hpp"

namespace handler {

// Figures: the dashboard, sales and inventory analytics.
class AnalyticsHandler : public Area {
 public:
  using Area::Area;

  void Register(Routes& r);

  Task<void> GetDashboard(http::Ctx& c, const Principal& p);
  Task<void> GetSalesAnalytics(http::Ctx& c, const Principal& p);
  Task<void> GetInventoryAnalytics(http::Ctx& c, const Principal& p);
};

}  // namespace handler
