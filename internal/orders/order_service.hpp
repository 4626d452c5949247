#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/catalogue/product_repository.hpp"
#include "internal/inventory/stock_service.hpp"
#include "internal/invoices/invoice_service.hpp"
#include "internal/orders/order_repository.hpp"
#include "internal/platform/parts.hpp"
#include "internal/platform/permissions.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/pg/transact.hpp"

namespace service {

using context::Context;

// The status a client's word names; refused as invalid_argument naming the allowed words.
Result<domain::OrderStatus> ParseOrderStatus(std::string_view word);
Result<domain::PaymentStatus> ParsePaymentStatus(std::string_view word);

// Refuses every move the status machine does not allow (kErrInvalidStatusTransition).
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
// kErrInvalidPaymentTransition.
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

class OrderService {
 public:
  // created counts the orders whose creation committed.
  explicit OrderService(const platform::Parts& parts)
      : pool_(parts.pool),
        orders_(parts.db),
        products_(parts.db),
        log_(parts.log),
        stock_(parts.Use<StockService>()),
        invoice_(parts.Use<InvoiceService>()),
        created_(parts.orders_created) {}

  Task<Result<>> CancelOrder(const Context& ctx, const std::string& store_id,
                             const std::string& order_id);
  Task<Result<domain::Order>> CreateOrder(const Context& ctx, const std::string& store_id,
                                          const ports::CreateOrderRequest& req);
  // The order, its row locked until the request's transaction ends.
  Task<Result<domain::Order>> GetOrderForUpdate(const Context& ctx, const std::string& store_id,
                                                const std::string& order_id);
  Task<Result<domain::Order>> GetOrder(const Context& ctx, const std::string& store_id,
                                       const std::string& order_id);
  // Up to limit of the orders the list with these filters shows, newest first, after the given
  // one (none: from the newest), without their lines: a page of an export.
  Task<Result<std::vector<domain::Order>>> ExportOrders(const Context& ctx,
                                                        const std::string& store_id,
                                                        const std::string& status,
                                                        const std::string& payment_status,
                                                        const domain::Order* after, int64_t limit);
  Task<Result<ports::Page<domain::Order>>> ListOrders(
      const Context& ctx, const std::string& store_id, const ports::PaginationParams& params,
      const std::string& status, const std::string& payment_status, const std::string& recorded_by);
  using Named = repository::OrderRepository::Named;
  // Whether the caller reaches the order (or the invoice) with this id: a member who may read
  // every order does; another only the orders they recorded in the store's day, and theirs.
  Task<Result<bool>> Reaches(const Context& ctx, const platform::Principal& caller, Named named,
                             const std::string& id);
  // A change of the order's status or payment state; each answers the order as its GET then
  // shows it.
  Task<Result<domain::Order>> UpdateOrderStatus(const Context& ctx, const std::string& store_id,
                                                const std::string& order_id,
                                                const domain::OrderStatus& status);
  Task<Result<domain::Order>> UpdatePaymentStatus(const Context& ctx, const std::string& store_id,
                                                  const std::string& order_id,
                                                  const domain::PaymentStatus& status);

 private:
  // The order of the store, read (and locked, inside a transaction).
  // The store's order, read by store and id; ErrOrderNotFound for another store's.
  Task<Result<domain::Order>> StoreOrder(const Context& ctx, const std::string& store_id,
                                         const std::string& order_id, bool for_update);
  Task<Result<>> CreateWithLines(const Context& ctx, domain::Order& order,
                                 const std::vector<ports::CreateOrderItem>& requested,
                                 const OrderAmounts& amounts, pg::AfterCommit& moves);
  // Gives the order's stock back unless it was given back already.
  Task<Result<>> ReleaseStock(const Context& ctx, domain::Order& order, pg::AfterCommit& moves);
  Task<Result<>> FinalizeStock(const Context& ctx, const domain::Order& order,
                               pg::AfterCommit& moves);
  // One change of an order's state, run inside the transaction its context carries.
  Task<Result<>> ChangeStatus(const Context& ctx, const std::string& store_id,
                              const std::string& order_id, const std::string& value,
                              pg::AfterCommit& after);
  Task<Result<>> ChangePayment(const Context& ctx, const std::string& store_id,
                               const std::string& order_id, const std::string& value,
                               pg::AfterCommit& after);
  using Change = Task<Result<>> (OrderService::*)(const Context&, const std::string&,
                                                  const std::string&, const std::string&,
                                                  pg::AfterCommit&);
  Task<Result<domain::Order>> RunChange(const Context& ctx, const std::string& store_id,
                                        const std::string& order_id, const std::string& value,
                                        Change change);

  std::shared_ptr<pg::Pool> pool_;
  repository::OrderRepository orders_;
  repository::ProductRepository products_;
  logger::Logger& log_;
  std::shared_ptr<StockService> stock_;
  std::shared_ptr<InvoiceService> invoice_;
  std::shared_ptr<metrics::Counter> created_;
};

}  // namespace service
