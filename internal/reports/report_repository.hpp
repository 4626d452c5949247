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

// Period reports over a store's orders, on the store's own calendar.
class ReportRepository : public Statements {
 public:
  explicit ReportRepository(std::shared_ptr<pg::Executor> exec) : Statements(std::move(exec)) {}

  struct SalesBuckets {
    std::string timezone;
    std::vector<ports::SalesRow> rows;  // every bucket of the period, those without sales too
  };
  // The period's figures per bucket of q.interval; a bucket is clipped to the period, and its
  // start and end are the store's local days. net_sales and average_order_value are left to the
  // caller.
  Task<Result<SalesBuckets>> GetSalesBuckets(const Context& ctx, const std::string& store_id,
                                             const ports::ReportQuery& q);
  // The period's top q.limit products by revenue and by quantity, and categories by revenue.
  Task<Result<ports::ProductReport>> GetProductRanking(const Context& ctx,
                                                       const std::string& store_id,
                                                       const ports::ReportQuery& q);
};

}  // namespace repository
