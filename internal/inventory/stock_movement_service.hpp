#pragma once

#include <string>

#include "internal/catalogue/product_repository.hpp"
#include "internal/inventory/stock_movement_repository.hpp"
#include "internal/platform/parts.hpp"

namespace service {

using context::Context;

// The stock ledger as a merchant reads it: the history of the store's stock, or of one product's.
class StockMovementService {
 public:
  explicit StockMovementService(const platform::Parts& parts)
      : movements_(parts.db), products_(parts.db) {}

  // A page of the store's movements that pass the filter, newest first; with a product id in
  // the filter, that product's (not found unless it is an active product of the store).
  Task<Result<ports::MovementPage>> History(const Context& ctx, const std::string& store_id,
                                            const ports::MovementFilter& filter);
  // Whether the filter may be applied: a known reason, a product of the store.
  Task<Result<>> CheckFilter(const Context& ctx, const std::string& store_id,
                             const ports::MovementFilter& filter);
  // Up to limit of the movements that pass the filter, newest first, after the given one (none:
  // from the filter's own `after`, or the newest), with their products' names and SKUs: a page
  // of an export. The filter is checked.
  Task<Result<std::vector<repository::LedgerLine>>> ExportPage(const Context& ctx,
                                                               const std::string& store_id,
                                                               ports::MovementFilter filter,
                                                               const repository::LedgerLine* after,
                                                               int64_t limit);

 private:
  repository::StockMovementRepository movements_;
  repository::ProductRepository products_;
};

}  // namespace service
