#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/domain/models.hpp"
#include "internal/core/ports/requests.hpp"
#include "internal/core/ports/responses.hpp"
#include "internal/database/statements.hpp"

namespace repository {

// A line of the ledger as its file shows it: the movement and the product it moved, by the name
// and SKU the product has now (empty for a product no longer there).
struct LedgerLine : domain::StockMovement {
  std::string product_name, sku;
};
BOOST_DESCRIBE_STRUCT(LedgerLine, (domain::StockMovement), (product_name, sku))

// The stock ledger. Every change of a product's stock goes through Move or Set, which write the
// movement in the same statement as the change, so the stock is always the sum of the product's
// movements. The movement records the level after it under the row's lock: a product's balances
// follow each other without gaps.
class StockMovementRepository : public Statements {
 public:
  explicit StockMovementRepository(std::shared_ptr<pg::Executor> exec)
      : Statements(std::move(exec)) {}

  // What a movement records beside the numbers.
  struct Cause {
    domain::MovementReason reason{};
    std::optional<std::string> order_id{};
    std::string user_id{}, note{};  // empty: none
  };
  // A movement written, with the name of the product it moved (for the log lines of callers).
  struct Moved {
    domain::StockMovement movement;
    std::string product_name{};
  };
  // Adds change (signed) to the stock of an active product of the store; none when there is no
  // such product.
  Task<Result<std::optional<Moved>>> Move(const Context& ctx, const std::string& store_id,
                                          const std::string& product_id, int64_t change,
                                          const Cause& cause);
  // Sets the stock of an active product of the store to quantity; the movement holds the
  // difference. None when there is no such product.
  Task<Result<std::optional<Moved>>> Set(const Context& ctx, const std::string& store_id,
                                         const std::string& product_id, int64_t quantity,
                                         const Cause& cause);
  // The first movement of a product just inserted: its whole stock.
  Task<Result<>> RecordInitial(const Context& ctx, const domain::Product& product,
                               const std::string& user_id);

  // A page of the store's movements that pass the filter, newest first, and the first movement
  // of the next page when there is one (page_size + 1 at most).
  Task<Result<std::vector<domain::StockMovement>>> List(const Context& ctx,
                                                        const std::string& store_id,
                                                        const ports::MovementFilter& filter);
  // The same page with the products' names and SKUs.
  Task<Result<std::vector<LedgerLine>>> ListLines(const Context& ctx, const std::string& store_id,
                                                  const ports::MovementFilter& filter);
  Task<Result<int64_t>> Count(const Context& ctx, const std::string& store_id,
                              const ports::MovementFilter& filter);
};

}  // namespace repository
