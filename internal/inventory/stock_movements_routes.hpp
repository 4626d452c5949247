#pragma once

#include "internal/inventory/stock_movement_service.hpp"
#include "internal/platform/area.hpp"

namespace handler {

// The stock ledger: the history of every change of the store's stock.
class StockMovementsHandler : public Area {
 public:
  explicit StockMovementsHandler(const platform::Parts& parts)
      : Area(parts), stock_movement_service_(parts.Use<service::StockMovementService>()) {}
  void Register(Routes& r);
  Task<void> ListStoreMovements(http::Ctx& c, const Principal& p);
  Task<void> ListProductMovements(http::Ctx& c, const Principal& p);

 private:
  Task<void> History(http::Ctx& c, std::string store_id, std::optional<std::string> product_id);
  std::shared_ptr<service::StockMovementService> stock_movement_service_;
};

}  // namespace handler
