#pragma once

#include "internal/inventory/stock_alert_service.hpp"
#include "internal/platform/area.hpp"

namespace handler {

// Low-stock alerts: the store's products at or below their threshold.
class StockAlertsHandler : public Area {
 public:
  explicit StockAlertsHandler(const platform::Parts& parts)
      : Area(parts), stock_alert_service_(parts.Use<service::StockAlertService>()) {}
  void Register(Routes& r);
  Task<void> ListOpenAlerts(http::Ctx& c, const Principal& p);

 private:
  std::shared_ptr<service::StockAlertService> stock_alert_service_;
};

}  // namespace handler
