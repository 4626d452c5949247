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

// Orders with their items.
class OrderRepository : public Statements {
 public:
  explicit OrderRepository(std::shared_ptr<pg::Executor> exec) : Statements(std::move(exec)) {}

  Task<Result<>> CreateOrder(const Context& ctx, domain::Order& order,
                             std::vector<domain::OrderItem>& items);
  // What a path's id names.
  enum class Named : uint8_t { kOrder, kInvoice };
  // Whether the store's order with this id (kOrder), or the order of the store's invoice with
  // this id (kInvoice), was recorded by the member since the start of the store's day.
  Task<Result<bool>> RecordedTodayBy(const Context& ctx, const std::string& store_id, Named named,
                                     const std::string& id, const std::string& member);
  // The store's order with its items and their products; with for_update the order row stays
  // locked.
  Task<Result<std::optional<domain::Order>>> GetOrderByID(const Context& ctx,
                                                          const std::string& store_id,
                                                          const std::string& id,
                                                          bool for_update = false);
  // The store's orders a list shows; recorded_by, when not empty, keeps only the orders that
  // member recorded since the start of the store's day.
  Task<Result<std::pair<std::vector<domain::Order>, int64_t>>> GetOrdersByStoreID(
      const Context& ctx, const std::string& store_id, const ports::PaginationParams& params,
      const std::string& status, const std::string& payment_status,
      const std::string& recorded_by = "");
  // Up to limit of the orders a list with these filters shows, newest first, after the given one
  // (none: from the newest); without their lines.
  Task<Result<std::vector<domain::Order>>> ExportPage(const Context& ctx,
                                                      const std::string& store_id,
                                                      const std::string& status,
                                                      const std::string& payment_status,
                                                      const domain::Order* after, int64_t limit);
  // Writes the states of the store's order with the order's id.
  Task<Result<>> UpdateOrder(const Context& ctx, domain::Order& order);
  // Names the order's invoice.
  Task<Result<>> SetInvoice(const Context& ctx, const std::string& store_id,
                            const std::string& order_id, const std::string& invoice_id);
  // Serialises numbering in the store for the rest of the transaction, then counts the day's
  // orders.
  Task<Result<std::string>> GenerateOrderNumber(const Context& ctx, const std::string& store_id);
  Task<Result<std::vector<domain::OrderItem>>> GetOrderItemsByOrderID(const Context& ctx,
                                                                      const std::string& order_id);
};

}  // namespace repository
