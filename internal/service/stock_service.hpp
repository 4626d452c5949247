#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/service/container.hpp"

namespace service {

using context::Context;

struct OrderItemInput {
  std::string ProductID;
  std::optional<std::string> VariantID;
  int64_t Quantity = 0;
  money::Money UnitPrice;
};

// Log lines of stock movements made inside a transaction, written once it has committed.
class MovementLog {
 public:
  void Add(std::string line) { lines_.push_back(std::move(line)); }
  void Flush(logger::Logger& log) {
    for (const auto& l : lines_)
      log.Info(l);
    lines_.clear();
  }

 private:
  std::vector<std::string> lines_;
};

// Moves product stock for orders: reservation at creation, release at cancellation or refund,
// the sale record at completion. Runs on the repository it is given (a transaction's).
class StockService {
 public:
  StockService(RepoContainer repo, logger::Logger& log) : repo_(std::move(repo)), log_(log) {}

  Task<Result<>> ReserveStock(repository::Repository& repo, const Context& ctx,
                              const std::string& orderID, const std::vector<OrderItemInput>& items,
                              MovementLog& moves);
  Task<Result<>> ReleaseStock(repository::Repository& repo, const Context& ctx,
                              const std::string& orderID, const std::vector<OrderItemInput>& items,
                              MovementLog& moves);
  Task<Result<>> DeductStock(repository::Repository& repo, const Context& ctx,
                             const std::string& orderID, const std::vector<OrderItemInput>& items,
                             MovementLog& moves);

 private:
  struct Movement {
    int sign;
    domain::StockChangeReason reason;
    std::string failure, notes;
    const char* line;
  };
  Task<Result<>> moveStock(repository::Repository& repo, const Context& ctx,
                           const std::string& orderID, const std::vector<OrderItemInput>& items,
                           MovementLog& moves, const Movement& m);
  void logStockChange(MovementLog& moves, const std::string& productID, const std::string& orderID,
                      int64_t change, int64_t previous, int64_t next,
                      const domain::StockChangeReason& reason, const std::string& notes);

  RepoContainer repo_;
  [[maybe_unused]] logger::Logger& log_;  // movements are logged by the caller, after commit
};

}  // namespace service
