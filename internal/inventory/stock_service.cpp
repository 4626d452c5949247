#include "internal/inventory/stock_service.hpp"

#include <map>

#include "internal/platform/errors.hpp"
#include "pkg/uuid/uuid.hpp"

namespace service {

void StockService::LogStockChange(const Context& ctx, pg::AfterCommit& moves,
                                  const std::string& product_id, const std::string& order_id,
                                  int64_t change, int64_t previous, int64_t next,
                                  const domain::StockChangeReason& reason,
                                  const std::string& notes) {
  Announce(
      ctx, moves,
      logger::Sprintf(
          "Stock log: product=%s, change=%d, previous=%d, new=%d, reason=%s, order=%s, notes=%s",
          product_id, change, previous, next, reason.value, order_id, notes));
}

errors::Error LineProductNotFound(size_t line, const std::string& product_id) {
  return errors::InvalidArgument("items[" + std::to_string(line) +
                                 "].product_id: product not found: " + product_id);
}

namespace {

// What the ledger records of a move made for an order by the request's user.
repository::StockMovementRepository::Cause ForOrder(const Context& ctx,
                                                    const domain::MovementReason& reason,
                                                    const std::string& order_id) {
  return {.reason = reason, .order_id = order_id, .user_id = ctx.Actor()};
}

}  // namespace

// The rows are locked from the availability check to the decrement, so two reservations of the
// last unit cannot both pass. Lines that name one product draw on one balance.
Task<Result<>> StockService::ReserveLocked(const Context& ctx, const std::string& order_id,
                                           const std::vector<LineStock>& lines,
                                           pg::AfterCommit& moves) {
  std::map<std::string, int64_t, std::less<>> left;
  for (const LineStock& l : lines)
    left.emplace(l.product->id, l.product->stock_quantity);
  // What this call took before a failing line is given back by the rollback of the transaction
  // it runs in.
  for (const LineStock& l : lines) {
    const domain::Product& p = *l.product;
    int64_t& available = left[p.id];
    if (l.quantity > available && !p.allow_backorder) {
      co_return Fail(errors::WithCause(
          logger::Sprintf("insufficient stock for product %s: available=%d, requested=%d", p.name,
                          available, l.quantity),
          kErrInsufficientStock));
    }
    auto taken = co_await movements_.Move(ctx, p.store_id, p.id, -l.quantity,
                                          ForOrder(ctx, domain::kMovementSale, order_id));
    if (!taken)
      co_return FailWrap("failed to reserve stock for product " + p.id, taken.error());
    // The row is locked and was active when read: gone now, it is the caller's mistake all the
    // same, never a fault of ours.
    const std::optional<repository::StockMovementRepository::Moved>& took = *taken;
    if (!took)
      co_return Fail(LineProductNotFound(l.line, p.id));
    const int64_t previous = available;
    available = took.value().movement.balance_after;
    LogStockChange(ctx, moves, p.id, order_id, -l.quantity, previous, available,
                   domain::kStockReserve, "Stock reserved for order " + order_id);
    Announce(ctx, moves,
             logger::Sprintf("Stock reserved for order %s: product %s, qty %d, new stock %d",
                             order_id, p.name, l.quantity, available));
  }
  co_return Result<>{};
}

// Release and deduction share one walk: the products are locked in id order in one statement,
// and one no longer active (or gone) is skipped silently.
Task<Result<>> StockService::MoveStock(const Context& ctx, const std::string& store_id,
                                       const std::string& order_id,
                                       const std::vector<OrderItemInput>& items,
                                       pg::AfterCommit& moves, const Movement& m) {
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const auto& item : items)
    ids.push_back(item.product_id);
  auto locked = co_await products_.LockProducts(ctx, store_id, ids);
  if (!locked)
    co_return Fail(locked.error());
  std::map<std::string, int64_t, std::less<>> stock;
  std::map<std::string, std::string, std::less<>> names;
  for (const domain::Product& p : *locked) {
    stock.emplace(p.id, p.stock_quantity);
    names.emplace(p.id, p.name);
  }
  for (const auto& item : items) {
    // The database spells a UUID in lower case; a line may hold another spelling.
    const auto found = stock.find(uuid::Canonical(item.product_id));
    if (found == stock.end())
      continue;
    const std::string& id = found->first;
    const int64_t change = m.sign * item.quantity;
    const int64_t previous = found->second;
    if (change != 0) {
      auto moved = co_await movements_.Move(ctx, store_id, id, change,
                                            ForOrder(ctx, m.ledger_reason, order_id));
      if (!moved)
        co_return FailWrap(m.failure + id, moved.error());
      const std::optional<repository::StockMovementRepository::Moved>& made = *moved;
      if (!made)
        continue;
      found->second = made->movement.balance_after;
    }
    LogStockChange(ctx, moves, id, order_id, change, previous, found->second, m.reason,
                   m.notes + order_id);
    Announce(ctx, moves,
             logger::Sprintf(m.line, order_id, names[id], item.quantity, found->second));
  }
  co_return Result<>{};
}

Task<Result<>> StockService::ReleaseStock(const Context& ctx, const std::string& store_id,
                                          const std::string& order_id,
                                          const std::vector<OrderItemInput>& items,
                                          pg::AfterCommit& moves) {
  static const Movement kRelease{+1,
                                 domain::kStockRelease,
                                 domain::kMovementRelease,
                                 "failed to release stock for product ",
                                 "Stock released for cancelled order ",
                                 "Stock released for order %s: product %s, qty %d, new stock %d"};
  co_return co_await MoveStock(ctx, store_id, order_id, items, moves, kRelease);
}

Task<Result<>> StockService::DeductStock(const Context& ctx, const std::string& store_id,
                                         const std::string& order_id,
                                         const std::vector<OrderItemInput>& items,
                                         pg::AfterCommit& moves) {
  static const Movement kDeduct{-1,
                                domain::kStockSale,
                                domain::kMovementSale,
                                "failed to deduct stock for product ",
                                "Stock deducted for paid order ",
                                "Stock deducted for order %s: product %s, qty %d, new stock %d"};
  co_return co_await MoveStock(ctx, store_id, order_id, items, moves, kDeduct);
}

}  // namespace service
