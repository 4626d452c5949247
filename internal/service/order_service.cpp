/*
 * Prices and stores a store's orders and moves them through their status and payment states,
 * keeping stock in step. A new order is priced and its products are looked up first; one
 * transaction then numbers it, reserves its stock and inserts it. Later changes enter through
 * runChange, which opens a transaction and calls changeStatus or changePayment. Both lock the
 * order with ownedOrder, alter the copy in memory and write it back once with UpdateOrder at the
 * end. StockReleasedAt on the order is shared by the cancel and refund paths, so whichever comes
 * second finds the stock already given back.
 */
#include "internal/service/order_service.hpp"

#include <map>
#include <set>

#include "internal/service/errors.hpp"
#include "pkg/json/binder.hpp"
#include "pkg/json/writer.hpp"
#include "pkg/uuid/uuid.hpp"

namespace service {
namespace {

// Turns stored order lines into the form the stock service takes, one input per line in the same
// order. With zeroQuantities a line of 3 units is passed as 0, which finalizeStock uses;
// reservation and release need the real quantities.
std::vector<OrderItemInput> Inputs(const std::vector<domain::OrderItem>& items,
                                   bool zeroQuantities = false) {
  std::vector<OrderItemInput> out;
  for (const auto& it : items)
    out.push_back({it.ProductID, std::nullopt, zeroQuantities ? 0 : it.Quantity, it.UnitPrice});
  return out;
}

}  // namespace

// Looks the current status up as a row and the next one as a member of that row's set. PENDING to
// SHIPPED is refused, since an order must be confirmed or in processing first. Repeating a status
// is refused too, as no row holds its own name. An empty set marks an end state, while a status
// without a row gets the separate "unknown" message.
Result<> validateStatusTransition(const domain::OrderStatus& current,
                                  const domain::OrderStatus& next) {
  static const std::map<std::string, std::set<std::string>> kAllowed = {
      {"PENDING", {"CONFIRMED", "PROCESSING", "CANCELLED"}},
      {"CONFIRMED", {"PROCESSING", "SHIPPED", "CANCELLED"}},
      {"PROCESSING", {"SHIPPED", "CANCELLED"}},
      {"SHIPPED", {"DELIVERED"}},
      {"DELIVERED", {"COMPLETED"}},
      {"COMPLETED", {}},
      {"CANCELLED", {}},
      {"REFUNDED", {}}};
  const auto row = kAllowed.find(current.value);
  if (row == kAllowed.end())
    return Fail(errors::WrapPrefixed(ErrInvalidOrderStatus, "unknown current status"));
  if (!row->second.count(next.value)) {
    return Fail(errors::WrapPrefixed(
        ErrInvalidOrderStatus, "cannot transition from " + current.value + " to " + next.value));
  }
  return {};
}

Result<OrderAmounts> priceOrder(const std::vector<ports::CreateOrderItem>& lines, double taxRate) {
  auto invalid = [](const std::string& what, const errors::Error& why) {
    return Fail(errors::WrapPrefixed(ErrInvalidAmount, what + ": " + why.Text()));
  };
  OrderAmounts out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    auto total = money::Times(line.UnitPrice, line.Quantity);
    // The first test keeps a failed product from being dereferenced; the second leaves the total
    // alone unless the discount is above zero.
    if (total && line.Discount > money::Money{})
      total = money::Sub(*total, line.Discount);
    // One check serves both steps above, because the result of the subtraction replaces that of
    // the multiplication.
    if (!total)
      return invalid("items[" + std::to_string(i) + "] total", total.error());
    auto subtotal = money::Add(out.subtotal, *total);
    if (!subtotal)
      return invalid("subtotal", subtotal.error());
    out.subtotal = *subtotal;
    out.lineTotals.push_back(*total);
  }
  auto rate = money::Rate::FromDouble(taxRate);
  // The rate is converted after the lines, so a bad item is reported before a bad rate.
  if (!rate) {
    std::string number;
    json::AppendDouble(number, taxRate);
    return invalid("tax_rate " + number, rate.error());
  }
  // Tax is taken on the subtotal and not line by line, because rounding each line would drift: two
  // lines of 0.05 at 10 percent would round to 0.01 each, 0.02 together, while 10 percent of 0.10
  // is 0.01.
  auto tax = money::Percent(out.subtotal, *rate);
  if (!tax)
    return invalid("tax_amount", tax.error());
  out.tax = *tax;
  auto total = money::Add(out.subtotal, out.tax);
  if (!total)
    return invalid("total_amount", total.error());
  out.total = *total;
  return out;
}

// The ownership check that every read or change of a single order here goes through. A malformed
// id, a missing row and another store's order all give ErrOrderNotFound, so a caller can't tell
// them apart; the last is told apart only in the log. A failed query keeps its own error.
Task<Result<domain::Order>> orderService::ownedOrder(repository::Repository& repo,
                                                     const Context& ctx, const std::string& storeID,
                                                     const std::string& orderID, bool forUpdate) {
  // An id that is no UUID names no order.
  if (!json::IsUUIDText(orderID))
    co_return Fail(ErrOrderNotFound);
  // The read uses the repo passed in, so a caller inside a transaction must hand over that
  // transaction's repo for the lock to cover its later write.
  auto order = co_await repo.GetOrderByID(ctx, orderID, forUpdate);
  if (!order) {
    co_return FailWrap("failed to get order", order.error());
  }
  if (!*order)
    co_return Fail(ErrOrderNotFound);
  if ((*order)->StoreID != storeID) {
    log_.Warnf(ctx, "Order %s does not belong to store %s", orderID, storeID);
    co_return Fail(ErrOrderNotFound);
  }
  co_return std::move(**order);
}

// Reads outside any transaction and without a lock, so the result is a snapshot and no basis for
// writing the order back.
Task<Result<domain::Order>> orderService::GetOrder(const Context& ctx, const std::string& storeID,
                                                   const std::string& orderID) {
  co_return co_await ownedOrder(*repo_.Repo, ctx, storeID, orderID, false);
}

Task<Result<ports::Page<domain::Order>>> orderService::ListOrders(
    const Context& ctx, const std::string& storeID, const ports::PaginationParams& params,
    const std::string& status, const std::string& paymentStatus) {
  auto page = co_await repo_.Repo->GetOrdersByStoreID(ctx, storeID, params, status, paymentStatus);
  if (!page) {
    co_return FailWrap("failed to list orders", page.error());
  }
  co_return ports::Page<domain::Order>{std::move(page->first), page->second};
}

// Must run inside a transaction, with order.ID already set, because the reservation is made under
// that id before the order row exists. The stock service receives moves too, so work it queues
// there waits for the same commit.
Task<Result<>> orderService::createOrderWithStockReservation(repository::Repository& repo,
                                                             const Context& ctx,
                                                             domain::Order& order,
                                                             std::vector<domain::OrderItem>& items,
                                                             pg::AfterCommit& moves) {
  const auto inputs = Inputs(items);
  if (auto reserved = co_await stock_->ReserveStock(repo, ctx, order.ID, inputs, moves);
      !reserved) {
    co_return FailWrap("failed to reserve stock", reserved.error());
  }
  // A failed insert rolls the whole transaction back, the reservation included.
  if (auto stored = co_await repo.CreateOrder(ctx, order, items); !stored) {
    co_return FailWrap("failed to create order", stored.error());
  }
  co_return Result<>{};
}

// Numbering, reservation of every line and the inserts run in one transaction: a failure leaves
// no stock taken and no row.
Task<Result<domain::Order>> orderService::CreateOrder(const Context& ctx,
                                                      const std::string& storeID,
                                                      const ports::CreateOrderRequest& req) {
  // An absent item list is treated as an empty one.
  const auto requested = req.Items.value_or(std::vector<ports::CreateOrderItem>{});
  // Pricing needs no database, so a request with bad amounts fails before the first query.
  const auto amounts = priceOrder(requested, req.TaxRate);
  if (!amounts)
    co_return Fail(amounts.error());
  std::vector<domain::OrderItem> items;
  for (size_t i = 0; i < requested.size(); ++i) {
    const auto& line = requested[i];
    // Products are read before the transaction opens, so an unknown product ends the request
    // before an order number is drawn or stock is touched.
    auto product = co_await repo_.Repo->GetProductByID(ctx, line.ProductID);
    if (!product) {
      co_return FailWrap("failed to get product", product.error());
    }
    // Another store's product reads as unknown: its existence is not this caller's business.
    if (!*product || (*product)->StoreID != storeID) {
      co_return Fail(errors::InvalidArgument("items[" + std::to_string(i) +
                                             "].product_id: product not found: " + line.ProductID));
    }
    domain::OrderItem item;
    item.ID = uuid::NewV4();
    item.ProductID = line.ProductID;
    item.Quantity = line.Quantity;
    item.UnitPrice = line.UnitPrice;
    // Index i is the same line in both lists, since priceOrder adds one total per requested line,
    // in order.
    item.TotalPrice = amounts->lineTotals[i];
    // Cost, name and SKU are copied from the product as it is now, so the order line keeps them
    // when the product is edited later.
    item.CostPrice = (*product)->CostPrice;
    item.Discount = line.Discount;
    item.ProductName = (*product)->Name;
    item.ProductSKU = (*product)->SKU;
    items.push_back(std::move(item));
  }

  // Built in a statement of its own, then awaited: g++ 12 mishandles a lambda temporary
  // inside a co_await expression.
  auto transaction = repo_.Repo->Transact<domain::Order>(
      ctx,
      [this, ctx, storeID, req, amounts = *amounts, items = std::move(items)](
          repository::Repository& repo, pg::AfterCommit& after) -> Task<Result<domain::Order>> {
        // Drawn through the transaction's repo, so the number belongs to the same unit of work as
        // the order that uses it.
        auto number = co_await repo.GenerateOrderNumber(ctx, storeID);
        if (!number)
          co_return FailWrap("failed to number the order", number.error());
        domain::Order order;
        // Made inside the lambda, so another run of the transaction gets a new order id, while the
        // line ids made above stay the same.
        order.ID = uuid::NewV4();
        order.StoreID = storeID;
        order.OrderNumber = *number;
        order.CustomerName = req.CustomerName;
        order.CustomerEmail = req.CustomerEmail;
        order.CustomerPhone = req.CustomerPhone;
        order.CustomerAddress = req.CustomerAddress;
        order.Subtotal = amounts.subtotal;
        order.DiscountAmount = {};
        order.TaxAmount = amounts.tax;
        order.TotalAmount = amounts.total;
        order.Status = domain::OrderStatusPending;
        order.PaymentStatus = domain::PaymentStatusPending;
        order.Notes = req.Notes;
        order.Source = req.Source;
        order.CreatedAt = order.UpdatedAt = timeutil::Now();
        // The captured items are const here and the callee takes a list it may change. Working on
        // a copy also leaves the captured list intact should the lambda run again.
        std::vector<domain::OrderItem> lines = items;
        if (auto done = co_await createOrderWithStockReservation(repo, ctx, order, lines, after);
            !done)
          co_return Fail(done.error());
        // Number and store are captured by value because the callback runs after this lambda's
        // locals are gone. On a rollback the line is not logged.
        after.Add([this, ctx, number = order.OrderNumber, storeID] {
          log_.Infof(ctx, "Order created successfully: %s for store: %s", number, storeID);
        });
        co_return order;
      });
  co_return co_await std::move(transaction);
}

// Gives back the full quantity of each line and then stamps StockReleasedAt. An order that is
// cancelled and then marked REFUNDED returns its stock at the cancellation, and the second call
// finds the stamp and does nothing.
Task<Result<>> orderService::releaseStock(repository::Repository& repo, const Context& ctx,
                                          domain::Order& order, pg::AfterCommit& moves) {
  if (order.StockReleasedAt)
    co_return Result<>{};
  if (auto released =
          co_await stock_->ReleaseStock(repo, ctx, order.ID, Inputs(order.OrderItems), moves);
      !released) {
    co_return released;
  }
  // Set only after the release succeeded, and only in memory: the caller must still save the order
  // in the same transaction, or a later call would release the stock again.
  order.StockReleasedAt = timeutil::Now();
  co_return Result<>{};
}

// The reservation at creation already took the stock: completion records the sale with change 0.
Task<Result<>> orderService::finalizeStock(repository::Repository& repo, const Context& ctx,
                                           const domain::Order& order, pg::AfterCommit& moves) {
  co_return co_await stock_->DeductStock(repo, ctx, order.ID, Inputs(order.OrderItems, true),
                                         moves);
}

// Checks, stamps, moves stock and saves, in that order. PROCESSING has no time field of its own
// and sets just the status and UpdatedAt; COMPLETED and CANCELLED also call the stock service. An
// error at any step is returned, which makes the transaction roll back.
Task<Result<>> orderService::changeStatus(repository::Repository& repo, const Context& ctx,
                                          const std::string& storeID, const std::string& orderID,
                                          const std::string& value, pg::AfterCommit& moves) {
  const domain::OrderStatus status{value};
  auto order = co_await ownedOrder(repo, ctx, storeID, orderID, true);
  if (!order)
    co_return Fail(order.error());
  // Checked against the row read under the lock, so another change can't alter the status between
  // this test and the write.
  if (auto valid = validateStatusTransition(order->Status, status); !valid)
    co_return valid;
  // Copied before the status is overwritten, since the log line below names both.
  const std::string old = order->Status.value;
  // One clock reading serves all the stamps, so UpdatedAt equals the time field of the new status.
  const auto now = timeutil::Now();
  order->Status = status;
  order->UpdatedAt = now;
  if (status == domain::OrderStatusConfirmed) {
    order->ConfirmedAt = now;
  } else if (status == domain::OrderStatusShipped) {
    order->ShippedAt = now;
    // A shipping time already recorded in ShippingInfo is kept; the order's own ShippedAt takes
    // the time of this change.
    if (!order->ShippingInfo.ShippedAt)
      order->ShippingInfo.ShippedAt = now;
  } else if (status == domain::OrderStatusDelivered) {
    order->DeliveredAt = now;
    if (!order->ShippingInfo.DeliveredAt)
      order->ShippingInfo.DeliveredAt = now;
  } else if (status == domain::OrderStatusCompleted) {
    order->CompletedAt = now;
    if (auto done = co_await finalizeStock(repo, ctx, *order, moves); !done) {
      co_return FailWrap("failed to finalize stock", done.error());
    }
  } else if (status == domain::OrderStatusCancelled) {
    order->CancelledAt = now;
    if (auto done = co_await releaseStock(repo, ctx, *order, moves); !done) {
      co_return FailWrap("failed to release stock", done.error());
    }
  }
  // Comes after the stock calls so that the StockReleasedAt set by releaseStock is saved along
  // with the status.
  if (auto saved = co_await repo.UpdateOrder(ctx, *order); !saved)
    co_return FailWrap("failed to update order status", saved.error());
  moves.Add([this, ctx, number = order->OrderNumber, old, next = status.value] {
    log_.Infof(ctx, "Order %s status updated from %s to %s", number, old, next);
  });
  co_return Result<>{};
}

// The order row stays locked from the read to the write, stock movements included: two changes
// of one order never interleave, and a failure leaves stock and order as they were.
Task<Result<>> orderService::UpdateOrderStatus(const Context& ctx, const std::string& storeID,
                                               const std::string& orderID,
                                               const domain::OrderStatus& status) {
  co_return co_await runChange(ctx, storeID, orderID, status.value, &orderService::changeStatus);
}

// A cancellation obeys the same table as other moves, so an order that is already SHIPPED is
// refused.
Task<Result<>> orderService::CancelOrder(const Context& ctx, const std::string& storeID,
                                         const std::string& orderID) {
  co_return co_await UpdateOrderStatus(ctx, storeID, orderID, domain::OrderStatusCancelled);
}

// Sets the payment status and its side effects: PAID may confirm the order and creates an invoice,
// REFUNDED returns stock and voids the invoice, and PENDING and FAILED change nothing else. Stock
// errors abort the change, while invoice errors are logged and the change goes on.
Task<Result<>> orderService::changePayment(repository::Repository& repo, const Context& ctx,
                                           const std::string& storeID, const std::string& orderID,
                                           const std::string& value, pg::AfterCommit& moves) {
  const domain::PaymentStatus status{value};
  auto order = co_await ownedOrder(repo, ctx, storeID, orderID, true);
  if (!order)
    co_return Fail(order.error());
  static const std::set<std::string> kPayment = {"PAID", "PENDING", "FAILED", "REFUNDED"};
  // The value arrives as free text, so names outside the set stop here before the order is
  // altered.
  if (!kPayment.count(status.value))
    co_return Fail(errors::InvalidArgument("invalid payment status"));
  const std::string old = order->PaymentStatus.value;
  const auto now = timeutil::Now();
  order->PaymentStatus = status;
  order->UpdatedAt = now;
  if (status == domain::PaymentStatusPaid) {
    order->PaidAt = now;
    // Payment confirms an order that is still PENDING, a step the status table also allows. An
    // order further along, such as one in PROCESSING, keeps its status.
    if (order->Status == domain::OrderStatusPending) {
      order->Status = domain::OrderStatusConfirmed;
      order->ConfirmedAt = now;
    }
    // A failed invoice does not undo the payment: the order is still saved as PAID and its
    // InvoiceID stays as it was.
    auto invoice = co_await invoice_->GenerateInvoice(repo, ctx, order->ID);
    if (!invoice) {
      log_.Warnf(ctx, "Failed to generate invoice for order %s: %v", order->OrderNumber,
                 invoice.error());
    } else {
      order->InvoiceID = invoice->ID;
      log_.Infof(ctx, "Invoice %s generated for order %s", invoice->InvoiceNumber,
                 order->OrderNumber);
    }
  } else if (status == domain::PaymentStatusRefunded) {
    if (auto done = co_await releaseStock(repo, ctx, *order, moves); !done) {
      co_return FailWrap("failed to release stock", done.error());
    }
    // An order without an InvoiceID has nothing to void. If voiding fails, the refund and the
    // stock release still stand.
    if (order->InvoiceID) {
      if (auto voided = invoice_->VoidInvoice(*order->InvoiceID, "Order refunded"); !voided) {
        log_.Warnf(ctx, "Failed to void invoice for refunded order %s: %v", order->OrderNumber,
                   voided.error());
      }
    }
  }
  // This single write stores the payment status together with a confirmation, invoice id or stock
  // release stamp set above.
  if (auto saved = co_await repo.UpdateOrder(ctx, *order); !saved)
    co_return FailWrap("failed to update payment status", saved.error());
  moves.Add([this, ctx, number = order->OrderNumber, old, next = status.value] {
    log_.Infof(ctx, "Order %s payment status updated from %s to %s", number, old, next);
  });
  co_return Result<>{};
}

Task<Result<>> orderService::UpdatePaymentStatus(const Context& ctx, const std::string& storeID,
                                                 const std::string& orderID,
                                                 const domain::PaymentStatus& status) {
  co_return co_await runChange(ctx, storeID, orderID, status.value, &orderService::changePayment);
}

// The order row stays locked from the read to the write, stock movements included: two changes
// of one order never interleave, and a failure leaves stock and order as they were. A change that
// loses a deadlock runs again; its log lines are written once it has committed.
Task<Result<>> orderService::runChange(const Context& ctx, const std::string& storeID,
                                       const std::string& orderID, const std::string& value,
                                       Change change) {
  // This function is no coroutine and returns the task unawaited, so the lambda holds copies of
  // its arguments and not references.
  return repo_.Repo->Transact<void>(
      ctx,
      [this, ctx, storeID, orderID, value, change](repository::Repository& repo,
                                                   pg::AfterCommit& after) -> Task<Result<>> {
        // change points to changeStatus or changePayment; both share one signature, so the
        // transaction handling exists once for the two.
        co_return co_await (this->*change)(repo, ctx, storeID, orderID, value, after);
      });
}

}  // namespace service
