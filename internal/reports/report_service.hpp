#pragma once

#include <string>

#include "internal/platform/parts.hpp"
#include "internal/reports/report_repository.hpp"

namespace service {

using context::Context;

// Sales and product reports over a period of the store's own days.
class ReportService {
 public:
  explicit ReportService(const platform::Parts& parts) : reports_(parts.db) {}

  // The period's buckets and totals; with q.compare_previous also the previous period of equal
  // length and each figure's change against it.
  Task<Result<ports::SalesReport>> Sales(const Context& ctx, const std::string& store_id,
                                         const ports::ReportQuery& q);
  Task<Result<ports::ProductReport>> Products(const Context& ctx, const std::string& store_id,
                                              const ports::ReportQuery& q);

 private:
  // Buckets completed (net sales, average order value) and their totals.
  struct Period {
    std::string timezone;
    std::vector<ports::SalesRow> buckets;
    ports::SalesRow totals;
  };
  Task<Result<Period>> SalesOf(const Context& ctx, const std::string& store_id,
                               const ports::ReportQuery& q);

  repository::ReportRepository reports_;
};

}  // namespace service
