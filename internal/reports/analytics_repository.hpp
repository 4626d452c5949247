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

// Figures over a store's orders and products.
class AnalyticsRepository : public Statements {
 public:
  explicit AnalyticsRepository(std::shared_ptr<pg::Executor> exec) : Statements(std::move(exec)) {}

  // Sales and order counts since today and since the month start on the store's clock, orders
  // awaiting payment, the zone of that clock, and the store's active and sold-out products. A
  // sale is an order neither cancelled nor refunded.
  Task<Result<ports::OrderStats>> GetOrderStats(const Context& ctx, const std::string& store_id,
                                                domain::Time now);
  // Calendar units to go back from now.
  struct CalendarSpan {
    int years = 0, months = 0, days = 0;
  };
  struct DailySales {
    std::string timezone;                // the store's clock
    std::vector<ports::SalesData> days;  // only days with sales, in date order
  };
  // Sales per calendar day of the store, from `back` before now until now.
  Task<Result<DailySales>> GetDailySales(const Context& ctx, const std::string& store_id,
                                         domain::Time now, CalendarSpan back);
  struct InventoryFigures {
    int64_t products = 0, low_stock = 0, out_of_stock = 0;
    money::Money stock_value;
  };
  // Counts and the stock value (stock times price) over all the store's active products.
  Task<Result<InventoryFigures>> GetInventoryFigures(const Context& ctx,
                                                     const std::string& store_id);
};

}  // namespace repository
