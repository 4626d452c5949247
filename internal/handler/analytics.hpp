#pragma once

#include "internal/handler/handler.hpp"

namespace handler {

// Figures: the dashboard, sales and inventory analytics.
class AnalyticsHandler : public Area {
 public:
  using Area::Area;

  void Register(Routes& r);

  Task<void> GetDashboard(http::Ctx& c);
  Task<void> GetSalesAnalytics(http::Ctx& c);
  Task<void> GetInventoryAnalytics(http::Ctx& c);
};

}  // namespace handler
