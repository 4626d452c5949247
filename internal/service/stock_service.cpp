/*
 * Takes, gives back and deducts product stock for the lines of an order, inside a transaction the
 * caller has opened. Each of the three operations first locks the order's products, then goes line
 * by line: read the product, move the stock through the ledger, queue the log lines. ReserveStock
 * is strict and fails on a missing or short product. Release and deduction go through MoveStock,
 * steered by a Movement that holds the sign, the reasons and the texts.
 */
#include "internal/service/stock_service.hpp"

#include "internal/service/errors.hpp"

namespace service {

// The line is handed to the AfterCommit object and not to the logger, so it is tied to the outcome
// of the transaction. The levels are the caller's figures; nothing is read again here.
void StockService::LogStockChange(pg::AfterCommit& moves, const std::string& product_id,
                                  const std::string& order_id, int64_t change, int64_t previous,
                                  int64_t next, const domain::StockChangeReason& reason,
                                  const std::string& notes) {
  Announce(
      moves,
      logger::Sprintf(
          "Stock log: product=%s, change=%d, previous=%d, new=%d, reason=%s, order=%s, notes=%s",
          product_id, change, previous, next, reason.value, order_id, notes));
}

namespace {

// The order's products locked in one statement, in id order, before any is read or changed.
Task<Result<>> LockInOrder(repository::Repository& repo, const Context& ctx,
                           const std::vector<OrderItemInput>& items) {
  // A product on two lines appears twice in this list, and the ids keep the order of the items;
  // putting the locks in id order is left to LockProducts. Without a common order, one order for A
  // and B and another for B and A could each hold one row and wait for the other.
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const auto& item : items)
    ids.push_back(item.product_id);
  co_return co_await repo.products.LockProducts(ctx, ids);
}

// A line's product, read under the lock LockInOrder took; none when it is gone.
Task<Result<std::optional<domain::Product>>> LineProduct(repository::Repository& repo,
                                                         const Context& ctx,
                                                         const OrderItemInput& item) {
  // Read afresh for each line, so a second line for the same product sees what the first one took.
  auto read = co_await repo.products.GetProductByID(ctx, item.product_id, true);
  if (!read)
    co_return FailWrap("failed to get product " + item.product_id, read.error());
  co_return std::move(*read);
}

// What the ledger records of a move made for an order by the request's user.
repository::StockMovementRepository::Cause ForOrder(const Context& ctx,
                                                    const domain::MovementReason& reason,
                                                    const std::string& order_id) {
  // The user comes from the context, so the ledger names whoever made the request without the
  // callers passing an id.
  return {.reason = reason, .order_id = order_id, .user_id = ctx.Actor()};
}

}  // namespace

// Each product's row is locked from the availability check to the decrement, so two
// reservations of the last unit cannot both pass.
Task<Result<>> StockService::ReserveStock(repository::Repository& repo, const Context& ctx,
                                          const std::string& order_id,
                                          const std::vector<OrderItemInput>& items,
                                          pg::AfterCommit& moves) {
  // Must come before the first read: the levels checked below are only firm while the rows are
  // locked.
  if (auto locked = co_await LockInOrder(repo, ctx, items); !locked)
    co_return locked;
  // What this call took before a failing line is given back by the rollback of the transaction
  // it runs in.
  for (const auto& item : items) {
    auto read = co_await LineProduct(repo, ctx, item);
    if (!read)
      co_return Fail(read.error());
    const std::optional<domain::Product>& found = *read;
    // A missing product fails the whole reservation, whereas MoveStock passes over it: an order
    // cannot be placed for something that is gone.
    if (!found)
      co_return Fail(errors::New("product not found: " + item.product_id));
    const domain::Product& p = *found;
    // Asking for exactly what is left passes. With 2 in stock and 5 requested the line fails,
    // unless backorders are allowed, in which case the level goes to -3. With 5 in stock and two
    // lines of 3, the first leaves 2 and the second fails.
    if (item.quantity > p.stock_quantity && !p.allow_backorder) {
      // The cause lets a caller recognise a shortage by kErrInsufficientStock without parsing the
      // text, which names the product and both figures.
      co_return Fail(errors::WithCause(
          logger::Sprintf("insufficient stock for product %s: available=%d, requested=%d", p.name,
                          p.stock_quantity, item.quantity),
          kErrInsufficientStock));
    }
    auto taken = co_await repo.movements.Move(ctx, p.store_id, p.id, -item.quantity,
                                              ForOrder(ctx, domain::kMovementSale, order_id));
    if (!taken)
      co_return FailWrap("failed to reserve stock for product " + p.id, taken.error());
    // Worked out from the locked read, so it needs no second query: 7 in stock less 3 gives 7 - 3
    // = 4.
    const int64_t next = p.stock_quantity - item.quantity;
    LogStockChange(moves, p.id, order_id, -item.quantity, p.stock_quantity, next,
                   domain::kStockReserve, "Stock reserved for order " + order_id);
    Announce(moves, logger::Sprintf("Stock reserved for order %s: product %s, qty %d, new stock %d",
                                    order_id, p.name, item.quantity, next));
  }
  co_return Result<>{};
}

// Release and deduction share one walk: a product no longer active is skipped silently.
Task<Result<>> StockService::MoveStock(repository::Repository& repo, const Context& ctx,
                                       const std::string& order_id,
                                       const std::vector<OrderItemInput>& items,
                                       pg::AfterCommit& moves, const Movement& m) {
  if (auto locked = co_await LockInOrder(repo, ctx, items); !locked)
    co_return locked;
  // Stock is not checked against the quantity in this walk; that test belongs to ReserveStock.
  for (const auto& item : items) {
    auto read = co_await LineProduct(repo, ctx, item);
    if (!read)
      co_return Fail(read.error());
    const std::optional<domain::Product>& found = *read;
    if (!found)
      continue;
    // Points into this round's read, so it must not be kept beyond the current line.
    const domain::Product& p = *found;
    // For a quantity of 3 the change is +3 on release and -3 on deduction.
    const int64_t change = m.sign * item.quantity;
    // A line of quantity 0 writes nothing to the ledger but is still logged below, with the same
    // level before and after.
    if (change != 0) {
      auto moved = co_await repo.movements.Move(ctx, p.store_id, p.id, change,
                                                ForOrder(ctx, m.ledger_reason, order_id));
      if (!moved)
        co_return FailWrap(m.failure + p.id, moved.error());
    }
    const int64_t next = p.stock_quantity + change;
    LogStockChange(moves, p.id, order_id, change, p.stock_quantity, next, m.reason,
                   m.notes + order_id);
    // The format is chosen at run time, so each Movement's line must take order, product name,
    // quantity and new level in this order (%s, %s, %d, %d). The quantity is shown without the
    // sign.
    Announce(moves, logger::Sprintf(m.line, order_id, p.name, item.quantity, next));
  }
  co_return Result<>{};
}

Task<Result<>> StockService::ReleaseStock(repository::Repository& repo, const Context& ctx,
                                          const std::string& order_id,
                                          const std::vector<OrderItemInput>& items,
                                          pg::AfterCommit& moves) {
  // Static, so it is built once and the reference MoveStock holds stays valid while the task is
  // suspended. The failure and notes texts end in a space because an id is appended directly.
  static const Movement kRelease{+1,
                                 domain::kStockRelease,
                                 domain::kMovementRelease,
                                 "failed to release stock for product ",
                                 "Stock released for cancelled order ",
                                 "Stock released for order %s: product %s, qty %d, new stock %d"};
  co_return co_await MoveStock(repo, ctx, order_id, items, moves, kRelease);
}

Task<Result<>> StockService::DeductStock(repository::Repository& repo, const Context& ctx,
                                         const std::string& order_id,
                                         const std::vector<OrderItemInput>& items,
                                         pg::AfterCommit& moves) {
  // The same layout as kRelease with the sign turned round; a new kind of movement needs only
  // another such record, not another walk.
  static const Movement kDeduct{-1,
                                domain::kStockSale,
                                domain::kMovementSale,
                                "failed to deduct stock for product ",
                                "Stock deducted for paid order ",
                                "Stock deducted for order %s: product %s, qty %d, new stock %d"};
  co_return co_await MoveStock(repo, ctx, order_id, items, moves, kDeduct);
}

}  // namespace service
