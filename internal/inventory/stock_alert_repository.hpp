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

// Low-stock alerts, opened and closed by the database as movements land (see the migration).
class StockAlertRepository : public Statements {
 public:
  explicit StockAlertRepository(std::shared_ptr<pg::Executor> exec) : Statements(std::move(exec)) {}

  // A page of the store's open alerts, newest first, and how many are open.
  Task<Result<std::pair<std::vector<domain::StockAlert>, int64_t>>> ListOpen(
      const Context& ctx, const std::string& store_id, int64_t page, int64_t page_size);

  // An opened alert the owner has not been told about, with what the message needs.
  struct Unnotified {
    int64_t id = 0;
    std::string product_id, product_name, sku, store_name, owner_email;
    int64_t stock_at_open = 0, threshold = 0;
    bool mailed_within_hour = false;  // a message for the product went out in the last hour
  };
  // Up to limit such alerts, oldest first, locked for the rest of the transaction; alerts
  // another transaction holds are skipped.
  Task<Result<std::vector<Unnotified>>> ClaimUnnotified(const Context& ctx, int64_t limit);
  // Marks the alert as told, mailed or not.
  Task<Result<>> MarkNotified(const Context& ctx, int64_t id, bool mailed);
};

}  // namespace repository
