#pragma once

#include "internal/handler/handler.hpp"

namespace handler {

// The stock ledger: the history of every change of the store's stock.
class StockMovementsHandler : public Area {
 public:
  using Area::Area;
  void Register(Routes& r);
  Task<void> ListStoreMovements(http::Ctx& c, const Principal& p);
  Task<void> ListProductMovements(http::Ctx& c, const Principal& p);

 private:
  Task<void> History(http::Ctx& c, std::string store_id, std::optional<std::string> product_id);
};

}  // namespace handler
