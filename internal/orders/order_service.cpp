/*
 * Prices, creates and changes a store's orders, keeping the order row, its stock and its invoice
 * in step by doing each piece of work in one database transaction. Creation prices the lines
 * first, then locks the products, reserves stock, takes a number and inserts the rows. Later
 * changes go through RunChange, which opens the transaction, lets ChangeStatus or ChangePayment
 * lock the order, check the move and do the stock and invoice work, then reads the order back.
 * Failures travel as Result values, and returning one from the transaction's body abandons the
 * work. Log lines and the creation counter wait in pg::AfterCommit until the commit.
 */
#include "internal/orders/order_service.hpp"

#include <map>
#include <set>

#include "internal/platform/errors.hpp"
#include "pkg/json/binder.hpp"
#include "pkg/json/writer.hpp"
#include "pkg/uuid/uuid.hpp"

namespace service {
namespace {

// Turns stored items into the stock service's input, keeping each item's own unit price. An item
// of quantity 3 goes out as 3 when its stock is given back, but as 0 with zero_quantities, so
// completing the order does not take the same 3 units twice.
std::vector<OrderItemInput> Inputs(const std::vector<domain::OrderItem>& items,
                                   bool zero_quantities = false) {
  std::vector<OrderItemInput> out;
  out.reserve(items.size());
  for (const auto& it : items)
    out.push_back({it.product_id, std::nullopt, zero_quantities ? 0 : it.quantity, it.unit_price});
  return out;
}

}  // namespace

namespace {

// The moves of an order's status; every status an order can hold is a key.
const std::map<std::string, std::set<std::string>>& StatusMoves() {
  // Built once, on first use, and shared by reference after that. An empty set marks a status with
  // no way out. No set contains REFUNDED, so no order reaches that status through this table, and
  // no status lists itself, so repeating the current one is refused.
  static const std::map<std::string, std::set<std::string>> kAllowed = {
      {"PENDING", {"CONFIRMED", "PROCESSING", "CANCELLED"}},
      {"CONFIRMED", {"PROCESSING", "SHIPPED", "CANCELLED"}},
      {"PROCESSING", {"SHIPPED", "CANCELLED"}},
      {"SHIPPED", {"DELIVERED"}},
      {"DELIVERED", {"COMPLETED"}},
      {"COMPLETED", {}},
      {"CANCELLED", {}},
      {"REFUNDED", {}}};
  return kAllowed;
}

// The same for an order's payment.
const std::map<std::string, std::set<std::string>>& PaymentMoves() {
  // Only PAID leads to REFUNDED, so a pending or failed payment cannot be refunded. A failed
  // payment may go straight to PAID without passing PENDING again. PAID does not list itself:
  // ValidatePaymentTransition handles that repeat before it looks here.
  static const std::map<std::string, std::set<std::string>> kAllowed = {
      {"PENDING", {"PAID", "FAILED"}},
      {"FAILED", {"PENDING", "PAID"}},
      {"PAID", {"REFUNDED"}},
      {"REFUNDED", {}}};
  return kAllowed;
}

// A status's word, as the moves above and the log lines name it.
template <record::ClosedEnum E>
std::string Word(E value) {
  // Returns an owned string because the move tables are keyed by std::string and their lookups
  // need one; the log callbacks also keep the word after the order itself is gone.
  return std::string(record::WordOf(value));
}

}  // namespace

// The caller's word is not repeated: it may be long, and the list says what was meant.
Result<domain::OrderStatus> ParseOrderStatus(std::string_view word) {
  if (auto status = record::FromWord<domain::OrderStatus>(word))
    return *status;
  return Fail(errors::WrapPrefixed(kErrInvalidOrderStatus,
                                   "must be one of " + record::WordList<domain::OrderStatus>()));
}

// UNPAID is refused even where the enum knows the word, so no client can set it. That is why the
// message lists the words by hand, where ParseOrderStatus builds its list from the enum: a new
// payment status must be added to this text as well.
Result<domain::PaymentStatus> ParsePaymentStatus(std::string_view word) {
  auto status = record::FromWord<domain::PaymentStatus>(word);
  if (status && *status != domain::PaymentStatus::kUnpaid)
    return *status;
  return Fail(errors::WrapPrefixed(kErrInvalidPaymentStatus,
                                   "must be one of PENDING, PAID, FAILED, REFUNDED"));
}

Result<> ValidateStatusTransition(const domain::OrderStatus& current,
                                  const domain::OrderStatus& next) {
  const auto& moves = StatusMoves();
  const auto row = moves.find(Word(current));
  // A status without a row is an error of its own, not a status with no moves. A status added to
  // the enum therefore needs a row in StatusMoves, even an empty one, before orders can hold it.
  if (row == moves.end())
    return Fail(errors::WrapPrefixed(kErrInvalidOrderStatus, "unknown current status"));
  if (!row->second.contains(Word(next))) {
    return Fail(errors::WrapPrefixed(kErrInvalidStatusTransition,
                                     "from " + Word(current) + " to " + Word(next)));
  }
  return {};
}

Result<> ValidateStatusTransition(const domain::OrderStatus& current,
                                  const domain::PaymentStatus& payment,
                                  const domain::OrderStatus& next) {
  const std::string move = "from " + Word(current) + " to " + Word(next);
  // These checks come before the table so that the caller gets the conflict error, not a plain
  // invalid move. COMPLETED is not among them: it falls through to the table, whose empty row
  // refuses it with kErrInvalidStatusTransition.
  if (current == domain::kOrderStatusCancelled || current == domain::kOrderStatusRefunded)
    return Fail(errors::WrapPrefixed(kErrOrderFinal, move + ": the order is " + Word(current)));
  // The table knows nothing of payments. A SHIPPED order whose payment was refunded could still
  // move to DELIVERED by the table alone; this line stops it.
  if (payment == domain::kPaymentStatusRefunded)
    return Fail(errors::WrapPrefixed(kErrOrderFinal, move + ": its payment was refunded"));
  return ValidateStatusTransition(current, next);
}

Result<PaymentChange> ValidatePaymentTransition(const domain::OrderStatus& order_status,
                                                const domain::PaymentStatus& current,
                                                const domain::PaymentStatus& next) {
  const auto& moves = PaymentMoves();
  const std::string move = "from " + Word(current) + " to " + Word(next);
  // Must stay ahead of the repeat check below: PAID sent again for a cancelled order that had been
  // paid is refused, not accepted as a harmless retry.
  if (order_status == domain::kOrderStatusCancelled)
    return Fail(errors::WrapPrefixed(kErrInvalidPaymentTransition, move + " on a cancelled order"));
  // A repeated confirmation of the payment (a provider's retry) changes nothing.
  if (current == domain::kPaymentStatusPaid && next == domain::kPaymentStatusPaid)
    return PaymentChange::kNothing;
  const auto row = moves.find(Word(current));
  if (row == moves.end() || !row->second.contains(Word(next)))
    return Fail(errors::WrapPrefixed(kErrInvalidPaymentTransition, move));
  return PaymentChange::kMove;
}

// Works on the request alone, without the database. For example, 3 at 10.00 less 5.00 gives 25.00,
// and 1 at 4.99 brings the subtotal to 29.99; a rate of 7.5 gives a tax of 2.24925, rounded to
// 2.25, and a total of 32.24. The first amount that fails ends the pricing, and the message names
// the line by its index from 0.
Result<OrderAmounts> PriceOrder(const std::vector<ports::CreateOrderItem>& lines, double tax_rate) {
  auto invalid = [](const std::string& what, const errors::Error& why) {
    return Fail(errors::WrapPrefixed(kErrInvalidAmount, what + ": " + why.Text()));
  };
  OrderAmounts out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    auto total = money::Times(line.unit_price, line.quantity);
    if (!total)
      return invalid("items[" + std::to_string(i) + "] total", total.error());
    // Compared before subtracting, so a line's total cannot fall below zero through its discount.
    // A discount equal to the amount is allowed and leaves a total of 0.
    if (line.discount > *total) {
      return Fail(errors::WrapPrefixed(
          kErrInvalidAmount, "items[" + std::to_string(i) + "] discount exceeds the line amount"));
    }
    if (line.discount > money::Money{})
      total = money::Sub(*total, line.discount);
    if (!total)
      return invalid("items[" + std::to_string(i) + "] total", total.error());
    auto subtotal = money::Add(out.subtotal, *total);
    if (!subtotal)
      return invalid("subtotal", subtotal.error());
    out.subtotal = *subtotal;
    // One total is added per line, in request order. CreateWithLines pairs them with the lines by
    // index, so no line may be skipped here.
    out.line_totals.push_back(*total);
  }
  auto rate = money::Rate::FromDouble(tax_rate);
  if (!rate) {
    std::string number;
    json::AppendDouble(number, tax_rate);
    return invalid("tax_rate " + number, rate.error());
  }
  // Taken once on the whole subtotal, because rounding per line would drift. Two lines of 0.05 at
  // 10 percent give 0.01 on the subtotal of 0.10, while rounding each line's 0.005 up would give
  // 0.02.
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

// The single-order reads and changes here all come through this method, so they share one answer
// for an order that is malformed, absent or another store's: kErrOrderNotFound. A failed query
// stays apart from that, as a wrapped error. With for_update the row lock lasts as long as the
// surrounding transaction, so a caller that means to write must already be in one.
Task<Result<domain::Order>> OrderService::StoreOrder(const Context& ctx,
                                                     const std::string& store_id,
                                                     const std::string& order_id, bool for_update) {
  // An id that is no UUID names no order (and the database would refuse to compare it).
  if (!json::IsUUIDText(order_id) || !json::IsUUIDText(store_id))
    co_return Fail(kErrOrderNotFound);
  auto read = co_await orders_.GetOrderByID(ctx, store_id, order_id, for_update);
  if (!read) {
    co_return FailWrap("failed to get order", read.error());
  }
  std::optional<domain::Order>& found = *read;
  if (!found)
    co_return Fail(kErrOrderNotFound);
  co_return std::move(*found);
}

Task<Result<domain::Order>> OrderService::GetOrderForUpdate(const Context& ctx,
                                                            const std::string& store_id,
                                                            const std::string& order_id) {
  co_return co_await StoreOrder(ctx, store_id, order_id, true);
}

Task<Result<domain::Order>> OrderService::GetOrder(const Context& ctx, const std::string& store_id,
                                                   const std::string& order_id) {
  co_return co_await StoreOrder(ctx, store_id, order_id, false);
}

Task<Result<ports::Page<domain::Order>>> OrderService::ListOrders(
    const Context& ctx, const std::string& store_id, const ports::PaginationParams& params,
    const std::string& status, const std::string& payment_status, const std::string& recorded_by) {
  auto page = co_await orders_.GetOrdersByStoreID(ctx, store_id, params, status, payment_status,
                                                  recorded_by);
  if (!page) {
    co_return FailWrap("failed to list orders", page.error());
  }
  co_return ports::Page<domain::Order>{std::move(page->first), page->second};
}

// Answers true for a member with the read-all permission without any query, so true does not prove
// that the id exists; the read that follows has to find that out. For others the store and the
// member both come from the principal, never from the request.
Task<Result<bool>> OrderService::Reaches(const Context& ctx, const platform::Principal& caller,
                                         Named named, const std::string& id) {
  if (platform::Allows(caller, platform::Permission::kOrdersReadAll))
    co_return true;
  co_return co_await orders_.RecordedTodayBy(ctx, caller.store_id, named, id, caller.user_id);
}

// The cursor is passed on as a pointer, so the order it points to must live until the task has
// finished. Giving the last order of one page as the cursor for the next walks through the whole
// list.
Task<Result<std::vector<domain::Order>>> OrderService::ExportOrders(
    const Context& ctx, const std::string& store_id, const std::string& status,
    const std::string& payment_status, const domain::Order* after, int64_t limit) {
  auto page = co_await orders_.ExportPage(ctx, store_id, status, payment_status, after, limit);
  if (!page)
    co_return FailWrap("failed to export orders", page.error());
  co_return std::move(*page);
}

// The lines' products are read once, from the primary, locked in id order, in the transaction
// that takes their stock: what an order copies (name, SKU, cost) and what it takes are of one
// moment, and a product deleted or created a moment before is seen as it now is.
Task<Result<>> OrderService::CreateWithLines(const Context& ctx, domain::Order& order,
                                             const std::vector<ports::CreateOrderItem>& requested,
                                             const OrderAmounts& amounts, pg::AfterCommit& moves) {
  std::vector<std::string> ids;
  ids.reserve(requested.size());
  for (const auto& line : requested)
    ids.push_back(line.product_id);
  auto locked = co_await products_.LockProducts(ctx, order.store_id, ids);
  if (!locked)
    co_return FailWrap("failed to get product", locked.error());
  // Ids come back in the database's spelling of a UUID, lower case.
  std::map<std::string, const domain::Product*, std::less<>> products;
  // The map and the stock lines below hold pointers into the locked list, so that list must not be
  // changed or moved before the reservation has finished.
  for (const auto& p : *locked)
    products.emplace(p.id, &p);
  std::vector<domain::OrderItem> items;
  std::vector<LineStock> lines;
  items.reserve(requested.size());
  lines.reserve(requested.size());
  for (size_t i = 0; i < requested.size(); ++i) {
    const auto& line = requested[i];
    // The request may spell an id in upper case, so it is brought to the database's form before
    // the lookup. Two lines may name one product: both find the same entry, and each becomes an
    // item and a stock line of its own.
    const auto found = products.find(uuid::Canonical(line.product_id));
    // Another store's product reads as unknown: its existence is not this caller's business.
    if (found == products.end())
      co_return Fail(LineProductNotFound(i, line.product_id));
    const domain::Product& product = *found->second;
    domain::OrderItem item;
    item.id = uuid::NewV4();
    item.product_id = line.product_id;
    item.quantity = line.quantity;
    // The price charged is the request's, the same one PriceOrder used, while cost, name and SKU
    // come from the locked product. Taking the product's price here would make the item disagree
    // with its total.
    item.unit_price = line.unit_price;
    // Needs amounts priced from this very list: with another list the index could pair a line with
    // the wrong total or run past the end.
    item.total_price = amounts.line_totals[i];
    item.cost_price = product.cost_price;
    item.discount = line.discount;
    item.product_name = product.name;
    item.product_sku = product.sku;
    items.push_back(std::move(item));
    lines.push_back({.line = i, .product = &product, .quantity = line.quantity});
  }
  // The reservation is made under the order's id before the order's row exists, so the caller must
  // have set that id already.
  if (auto reserved = co_await stock_->ReserveLocked(ctx, order.id, lines, moves); !reserved) {
    co_return FailWrap("failed to reserve stock", reserved.error());
  }
  // Numbered last: the store's numbering is held from here to the commit only.
  auto number = co_await orders_.GenerateOrderNumber(ctx, order.store_id);
  if (!number)
    co_return FailWrap("failed to number the order", number.error());
  order.order_number = *number;
  if (!ctx.Actor().empty())
    order.created_by = ctx.Actor();
  // A failed insert rolls the whole transaction back, the reservation included.
  if (auto stored = co_await orders_.CreateOrder(ctx, order, items); !stored) {
    co_return FailWrap("failed to create order", stored.error());
  }
  co_return Result<>{};
}

// Numbering, reservation of every line and the inserts run in one transaction: a failure leaves
// no stock taken and no row.
Task<Result<domain::Order>> OrderService::CreateOrder(const Context& ctx,
                                                      const std::string& store_id,
                                                      const ports::CreateOrderRequest& req) {
  const auto requested = req.items.value_or(std::vector<ports::CreateOrderItem>{});
  // Priced before the transaction opens, so a request with a bad amount costs no connection and
  // locks no product.
  const auto amounts = PriceOrder(requested, req.tax_rate);
  if (!amounts)
    co_return Fail(amounts.error());
  if (!json::IsUUIDText(store_id))
    co_return Fail(errors::InvalidArgument("invalid store ID: " + store_id));
  // Built in a statement of its own, then awaited: g++ 12 mishandles a lambda temporary
  // inside a co_await expression.
  auto transaction = pg::Transact<domain::Order>(
      *pool_, ctx,
      [this, ctx, store_id, req, requested,
       amounts = *amounts](pg::AfterCommit& after) -> Task<Result<domain::Order>> {
        // The order is built inside the body, not captured, so that a body run again after a
        // deadlock starts with a fresh order and a new id, with nothing left from the failed
        // attempt.
        domain::Order order;
        order.id = uuid::NewV4();
        order.store_id = store_id;
        order.customer_name = req.customer_name;
        order.customer_email = req.customer_email;
        order.customer_phone = req.customer_phone;
        order.customer_address = req.customer_address;
        order.subtotal = amounts.subtotal;
        order.discount_amount = {};
        order.tax_amount = amounts.tax;
        order.total_amount = amounts.total;
        order.status = domain::kOrderStatusPending;
        order.payment_status = domain::kPaymentStatusPending;
        order.notes = req.notes;
        order.source = req.source;
        order.created_at = order.updated_at = timeutil::Now();
        if (auto done = co_await CreateWithLines(ctx, order, requested, amounts, after); !done)
          co_return Fail(done.error());
        // Queued after CreateWithLines because the number is only set there. The callback holds
        // copies, since the order is gone by the time it runs, and an order that never commits is
        // neither counted nor logged.
        after.Add([this, ctx, number = order.order_number, store_id] {
          created_->Inc();
          log_.Infof(ctx, "Order created successfully: %s for store: %s", number, store_id);
        });
        co_return order;
      });
  co_return co_await std::move(transaction);
}

// The time of release doubles as the mark that the stock is back. It is set only after the stock
// service succeeds, and only on the order in memory: the caller must write the order in the same
// transaction. The order must have been read with its items, or nothing would be given back.
Task<Result<>> OrderService::ReleaseStock(const Context& ctx, domain::Order& order,
                                          pg::AfterCommit& moves) {
  if (order.stock_released_at)
    co_return Result<>{};
  if (auto released = co_await stock_->ReleaseStock(ctx, order.store_id, order.id,
                                                    Inputs(order.order_items), moves);
      !released) {
    co_return released;
  }
  order.stock_released_at = timeutil::Now();
  co_return Result<>{};
}

// The reservation at creation already took the stock: completion records the sale with change 0.
Task<Result<>> OrderService::FinalizeStock(const Context& ctx, const domain::Order& order,
                                           pg::AfterCommit& moves) {
  co_return co_await stock_->DeductStock(ctx, order.store_id, order.id,
                                         Inputs(order.order_items, true), moves);
}

// The word is parsed before anything is read, so an unknown one locks no row. The move is then
// checked against the locked row, not against what the client last saw, so of two requests racing
// to cancel an order the second finds it CANCELLED and is refused.
Task<Result<>> OrderService::ChangeStatus(const Context& ctx, const std::string& store_id,
                                          const std::string& order_id, const std::string& value,
                                          pg::AfterCommit& moves) {
  auto parsed = ParseOrderStatus(value);
  if (!parsed)
    co_return Fail(parsed.error());
  const domain::OrderStatus status = *parsed;
  auto order = co_await StoreOrder(ctx, store_id, order_id, true);
  if (!order)
    co_return Fail(order.error());
  if (auto valid = ValidateStatusTransition(order->status, order->payment_status, status); !valid)
    co_return valid;
  const std::string old = Word(order->status);
  const auto now = timeutil::Now();
  // Set before the stock and invoice calls so that they receive the order in its new state. The
  // row itself is written once, at the end.
  order->status = status;
  order->updated_at = now;
  if (status == domain::kOrderStatusConfirmed) {
    order->confirmed_at = now;
  } else if (status == domain::kOrderStatusShipped) {
    order->shipped_at = now;
    // A shipping time already recorded in the shipping details is kept, while the order's own time
    // is set to now. The delivery time below follows the same rule.
    if (!order->shipping_info.shipped_at)
      order->shipping_info.shipped_at = now;
  } else if (status == domain::kOrderStatusDelivered) {
    order->delivered_at = now;
    if (!order->shipping_info.delivered_at)
      order->shipping_info.delivered_at = now;
  } else if (status == domain::kOrderStatusCompleted) {
    order->completed_at = now;
    if (auto done = co_await FinalizeStock(ctx, *order, moves); !done) {
      co_return FailWrap("failed to finalize stock", done.error());
    }
  } else if (status == domain::kOrderStatusCancelled) {
    order->cancelled_at = now;
    if (auto done = co_await ReleaseStock(ctx, *order, moves); !done) {
      co_return FailWrap("failed to release stock", done.error());
    }
    // Called for a cancelled order whatever its payment status, so orders that were never paid
    // pass through here too.
    if (auto credited = co_await invoice_->CreditFor(ctx, *order, "Order cancelled", moves);
        !credited) {
      co_return FailWrap("failed to issue credit note", credited.error());
    }
  }
  if (auto saved = co_await orders_.UpdateOrder(ctx, *order); !saved)
    co_return FailWrap("failed to update order status", saved.error());
  moves.Add([this, ctx, number = order->order_number, old, next = Word(status)] {
    log_.Infof(ctx, "Order %s status updated from %s to %s", number, old, next);
  });
  co_return Result<>{};
}

// The order row stays locked from the read to the write, stock movements included: two changes
// of one order never interleave, and a failure leaves stock and order as they were.
Task<Result<domain::Order>> OrderService::UpdateOrderStatus(const Context& ctx,
                                                            const std::string& store_id,
                                                            const std::string& order_id,
                                                            const domain::OrderStatus& status) {
  // The status goes as its word and is parsed again in ChangeStatus. That gives both kinds of
  // change the same signature, which is what lets RunChange serve them both.
  co_return co_await RunChange(ctx, store_id, order_id, Word(status), &OrderService::ChangeStatus);
}

// Drops the order that the change answers. Cancelling twice is not silent: the second call fails
// with kErrOrderFinal.
Task<Result<>> OrderService::CancelOrder(const Context& ctx, const std::string& store_id,
                                         const std::string& order_id) {
  auto cancelled =
      co_await UpdateOrderStatus(ctx, store_id, order_id, domain::kOrderStatusCancelled);
  if (!cancelled)
    co_return Fail(cancelled.error());
  co_return Result<>{};
}

Task<Result<>> OrderService::ChangePayment(const Context& ctx, const std::string& store_id,
                                           const std::string& order_id, const std::string& value,
                                           pg::AfterCommit& moves) {
  auto parsed = ParsePaymentStatus(value);
  if (!parsed)
    co_return Fail(parsed.error());
  const domain::PaymentStatus status = *parsed;
  auto order = co_await StoreOrder(ctx, store_id, order_id, true);
  if (!order)
    co_return Fail(order.error());
  auto change = ValidatePaymentTransition(order->status, order->payment_status, status);
  if (!change)
    co_return Fail(change.error());
  // Leaves before any write, so a second PAID notice issues no second invoice and keeps the first
  // paid_at. When two notices arrive together, the later one waits for the row lock, then reads
  // PAID and ends here.
  if (*change == PaymentChange::kNothing)
    co_return Result<>{};
  const std::string old = Word(order->payment_status);
  const auto now = timeutil::Now();
  order->payment_status = status;
  order->updated_at = now;
  if (status == domain::kPaymentStatusPaid) {
    order->paid_at = now;
    // Payment confirms an order that is still PENDING, a move StatusMoves also allows. An order
    // already further on, such as PROCESSING, keeps its status and its confirmation time.
    if (order->status == domain::kOrderStatusPending) {
      order->status = domain::kOrderStatusConfirmed;
      order->confirmed_at = now;
    }
    // No paid order without its invoice: a failure to issue fails the payment change.
    auto invoice = co_await invoice_->IssueFor(ctx, *order, moves);
    if (!invoice)
      co_return FailWrap("failed to issue invoice", invoice.error());
    order->invoice_id = invoice->id;
  } else if (status == domain::kPaymentStatusRefunded) {
    // A refund gives the stock back but leaves the order's status as it is. From then on the
    // refunded payment is what blocks further status moves, through the check in
    // ValidateStatusTransition.
    if (auto done = co_await ReleaseStock(ctx, *order, moves); !done) {
      co_return FailWrap("failed to release stock", done.error());
    }
    if (auto credited = co_await invoice_->CreditFor(ctx, *order, "Order refunded", moves);
        !credited) {
      co_return FailWrap("failed to issue credit note", credited.error());
    }
  }
  if (auto saved = co_await orders_.UpdateOrder(ctx, *order); !saved)
    co_return FailWrap("failed to update payment status", saved.error());
  moves.Add([this, ctx, number = order->order_number, old, next = Word(status)] {
    log_.Infof(ctx, "Order %s payment status updated from %s to %s", number, old, next);
  });
  co_return Result<>{};
}

Task<Result<domain::Order>> OrderService::UpdatePaymentStatus(const Context& ctx,
                                                              const std::string& store_id,
                                                              const std::string& order_id,
                                                              const domain::PaymentStatus& status) {
  co_return co_await RunChange(ctx, store_id, order_id, Word(status), &OrderService::ChangePayment);
}

// The order row stays locked from the read to the write, stock movements included: two changes
// of one order never interleave, and a failure leaves stock and order as they were. A change that
// loses a deadlock runs again; its log lines are written once it has committed. The order is
// read again at the end, in the same transaction: the answer is the order the change left.
Task<Result<domain::Order>> OrderService::RunChange(const Context& ctx, const std::string& store_id,
                                                    const std::string& order_id,
                                                    const std::string& value, Change change) {
  // The body captures copies because this function is no coroutine: it has returned by the time
  // its task is awaited, and references to its parameters could dangle.
  return pg::Transact<domain::Order>(
      *pool_, ctx,
      [this, ctx, store_id, order_id, value,
       change](pg::AfterCommit& after) -> Task<Result<domain::Order>> {
        if (auto done = co_await (this->*change)(ctx, store_id, order_id, value, after); !done)
          co_return Fail(done.error());
        // Read without asking for the lock, since both changes have already locked the row in this
        // transaction. A change that did nothing also comes here, so a repeated PAID still answers
        // with the order.
        co_return co_await StoreOrder(ctx, store_id, order_id, false);
      });
}

}  // namespace service
