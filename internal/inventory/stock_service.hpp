#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/catalogue/product_repository.hpp"
#include "internal/inventory/stock_movement_repository.hpp"
#include "internal/platform/parts.hpp"
#include "pkg/pg/transact.hpp"

namespace service {

using context::Context;

struct OrderItemInput {
  std::string product_id;
  std::optional<std::string> variant_id;
  int64_t quantity = 0;
  money::Money unit_price;
};

// A line of an order being made: its place in the request, its product (locked) and quantity.
struct LineStock {
  size_t line = 0;
  const domain::Product* product = nullptr;
  int64_t quantity = 0;
};

// "items[i].product_id: product not found: <id>": a line naming no active product of the store.
errors::Error LineProductNotFound(size_t line, const std::string& product_id);

// Moves product stock for orders: reservation at creation, release at cancellation or refund,
// the sale record at completion, inside the caller's transaction (the one its context carries).
class StockService {
 public:
  explicit StockService(const platform::Parts& parts)
      : movements_(parts.db), products_(parts.db), log_(parts.log) {}

  // Takes each line's quantity from its product, whose row the caller holds locked (read by
  // ProductRepository::LockProducts in this transaction); that transaction's rollback gives back
  // what was taken when a line fails.
  Task<Result<>> ReserveLocked(const Context& ctx, const std::string& order_id,
                               const std::vector<LineStock>& lines, pg::AfterCommit& moves);
  Task<Result<>> ReleaseStock(const Context& ctx, const std::string& store_id,
                              const std::string& order_id, const std::vector<OrderItemInput>& items,
                              pg::AfterCommit& moves);
  Task<Result<>> DeductStock(const Context& ctx, const std::string& store_id,
                             const std::string& order_id, const std::vector<OrderItemInput>& items,
                             pg::AfterCommit& moves);

 private:
  struct Movement {
    int sign;
    domain::StockChangeReason reason;      // for the log line
    domain::MovementReason ledger_reason;  // for the ledger, when the stock changes
    std::string failure, notes;
    const char* line;
  };
  Task<Result<>> MoveStock(const Context& ctx, const std::string& store_id,
                           const std::string& order_id, const std::vector<OrderItemInput>& items,
                           pg::AfterCommit& moves, const Movement& m);
  // A line for the log once the transaction has committed, with the id of the request that
  // made the move.
  void Announce(const Context& ctx, pg::AfterCommit& moves, std::string line) {
    moves.Add([this, request_id = ctx.RequestID(), line = std::move(line)] {
      log_.Log(logger::kInfo, request_id, line, {});
    });
  }
  void LogStockChange(const Context& ctx, pg::AfterCommit& moves, const std::string& product_id,
                      const std::string& order_id, int64_t change, int64_t previous, int64_t next,
                      const domain::StockChangeReason& reason, const std::string& notes);

  repository::StockMovementRepository movements_;
  repository::ProductRepository products_;
  logger::Logger& log_;  // movements are logged after commit (Announce)
};

}  // namespace service
