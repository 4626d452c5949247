#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/service/invoice_service.hpp"
#include "internal/service/stock_service.hpp"
#include "pkg/metrics/metrics.hpp"

namespace service {

using context::Context;

// Refuses every move the status machine does not allow (wrapping ErrInvalidOrderStatus).
Result<> ValidateStatusTransition(const domain::OrderStatus& current,
                                  const domain::OrderStatus& next);
// The same for an order whose payment is `payment`, after refusing any change of a final status:
// a cancelled (or refunded) order, or one whose payment was refunded, keeps its status
// (kErrOrderFinal, a conflict).
Result<> ValidateStatusTransition(const domain::OrderStatus& current,
                                  const domain::PaymentStatus& payment,
                                  const domain::OrderStatus& next);

// What a payment status change does: move to the new status, or nothing (PAID again on a paid
// order). PENDING -> PAID | FAILED, FAILED -> PENDING | PAID, PAID -> REFUNDED; nothing after
// REFUNDED and nothing on a cancelled order. Anything else fails with
// kErrInvalidPaymentTransition; an unknown status with invalid_argument.
enum class PaymentChange : uint8_t { kMove, kNothing };
Result<PaymentChange> ValidatePaymentTransition(const domain::OrderStatus& order_status,
                                                const domain::PaymentStatus& current,
                                                const domain::PaymentStatus& next);

// The amounts of a new order, each exact to the cent. A line's total is its quantity times its
// unit price less its discount (more than that amount fails with kErrInvalidAmount; a negative
// one, which requests cannot carry, never adds to it); the
// subtotal is their sum; the tax is tax-rate percent of the subtotal, rounded half away from zero
// once; the total is the subtotal plus the tax. An amount that does not fit, or a rate that cannot
// be read exactly, fails with ErrInvalidAmount.
struct OrderAmounts {
  std::vector<money::Money> line_totals;
  money::Money subtotal, tax, total;
};
Result<OrderAmounts> PriceOrder(const std::vector<ports::CreateOrderItem>& lines, double tax_rate);

class OrderService : public ports::OrderService {
 public:
  // created counts the orders whose creation committed.
  OrderService(RepoContainer repo, logger::Logger& log, std::shared_ptr<StockService> stock,
               std::shared_ptr<InvoiceService> invoice, std::shared_ptr<metrics::Counter> created)
      : repo_(std::move(repo)),
        log_(log),
        stock_(std::move(stock)),
        invoice_(std::move(invoice)),
        created_(std::move(created)) {}

  Task<Result<>> CancelOrder(const Context& ctx, const std::string& store_id,
                             const std::string& order_id) override;
  Task<Result<domain::Order>> CreateOrder(const Context& ctx, const std::string& store_id,
                                          const ports::CreateOrderRequest& req) override;
  Task<Result<domain::Order>> GetOrderForUpdate(const Context& ctx, const std::string& store_id,
                                                const std::string& order_id) override;
  Task<Result<domain::Order>> GetOrder(const Context& ctx, const std::string& store_id,
                                       const std::string& order_id) override;
  Task<Result<std::vector<domain::Order>>> ExportOrders(
      const Context& ctx, const std::string& store_id, const std::string& status,
      const std::string& payment_status, const domain::Order* after, int64_t limit) override;
  Task<Result<ports::Page<domain::Order>>> ListOrders(const Context& ctx,
                                                      const std::string& store_id,
                                                      const ports::PaginationParams& params,
                                                      const std::string& status,
                                                      const std::string& payment_status) override;
  Task<Result<>> UpdateOrderStatus(const Context& ctx, const std::string& store_id,
                                   const std::string& order_id,
                                   const domain::OrderStatus& status) override;
  Task<Result<>> UpdatePaymentStatus(const Context& ctx, const std::string& store_id,
                                     const std::string& order_id,
                                     const domain::PaymentStatus& status) override;

 private:
  // The order of the store, read (and locked, inside a transaction) through repo.
  // The store's order, read by store and id; ErrOrderNotFound for another store's.
  Task<Result<domain::Order>> StoreOrder(repository::Repository& repo, const Context& ctx,
                                         const std::string& store_id, const std::string& order_id,
                                         bool for_update);
  Task<Result<>> CreateWithLines(repository::Repository& repo, const Context& ctx,
                                 domain::Order& order,
                                 const std::vector<ports::CreateOrderItem>& requested,
                                 const OrderAmounts& amounts, pg::AfterCommit& moves);
  // Gives the order's stock back unless it was given back already.
  Task<Result<>> ReleaseStock(repository::Repository& repo, const Context& ctx,
                              domain::Order& order, pg::AfterCommit& moves);
  Task<Result<>> FinalizeStock(repository::Repository& repo, const Context& ctx,
                               const domain::Order& order, pg::AfterCommit& moves);
  // One change of an order's state, run inside a transaction on repo.
  Task<Result<>> ChangeStatus(repository::Repository& repo, const Context& ctx,
                              const std::string& store_id, const std::string& order_id,
                              const std::string& value, pg::AfterCommit& after);
  Task<Result<>> ChangePayment(repository::Repository& repo, const Context& ctx,
                               const std::string& store_id, const std::string& order_id,
                               const std::string& value, pg::AfterCommit& after);
  using Change = Task<Result<>> (OrderService::*)(repository::Repository&, const Context&,
                                                  const std::string&, const std::string&,
                                                  const std::string&, pg::AfterCommit&);
  Task<Result<>> RunChange(const Context& ctx, const std::string& store_id,
                           const std::string& order_id, const std::string& value, Change change);

  RepoContainer repo_;
  logger::Logger& log_;
  std::shared_ptr<StockService> stock_;
  std::shared_ptr<InvoiceService> invoice_;
  std::shared_ptr<metrics::Counter> created_;
};

}  // namespace service
