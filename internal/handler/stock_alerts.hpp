#pragma once

#include "internal/handler/handler.hpp"

namespace handler {

// Low-stock alerts: the store's products at or below their threshold.
class StockAlertsHandler : public Area {
 public:
  using Area::Area;
  void Register(Routes& r);
  Task<void> ListOpenAlerts(http::Ctx& c, const Principal& p);
};

}  // namespace handler
