#include "internal/service/stock_service.hpp"

#include "internal/service/errors.hpp"

namespace service {

void StockService::logStockChange(pg::AfterCommit& moves, const std::string& productID,
                                  const std::string& orderID, int64_t change, int64_t previous,
                                  int64_t next, const domain::StockChangeReason& reason,
                                  const std::string& notes) {
  Announce(
      moves,
      logger::Sprintf(
          "Stock log: product=%s, change=%d, previous=%d, new=%d, reason=%s, order=%s, notes=%s",
          productID, change, previous, next, reason.value, orderID, notes));
}

namespace {

// The order's products locked in one statement, in id order, before any is read or changed.
Task<Result<>> LockInOrder(repository::Repository& repo, const Context& ctx,
                           const std::vector<OrderItemInput>& items) {
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const auto& item : items)
    ids.push_back(item.ProductID);
  co_return co_await repo.LockProducts(ctx, ids);
}

}  // namespace

// Each product's row is locked from the availability check to the decrement, so two
// reservations of the last unit cannot both pass.
Task<Result<>> StockService::ReserveStock(repository::Repository& repo, const Context& ctx,
                                          const std::string& orderID,
                                          const std::vector<OrderItemInput>& items,
                                          pg::AfterCommit& moves) {
  if (auto locked = co_await LockInOrder(repo, ctx, items); !locked)
    co_return locked;
  for (size_t k = 0; k < items.size(); ++k) {
    const auto& item = items[k];
    std::optional<errors::Error> failure;
    auto product = co_await repo.GetProductByID(ctx, item.ProductID, true);
    if (!product) {
      failure = errors::Wrap("failed to get product " + item.ProductID, product.error());
    } else if (!*product) {
      failure = errors::New("product not found: " + item.ProductID);
    } else if (item.Quantity > (*product)->StockQuantity && !(*product)->AllowBackorder) {
      failure = errors::WithCause(
          logger::Sprintf("insufficient stock for product %s: available=%d, requested=%d",
                          (*product)->Name, (*product)->StockQuantity, item.Quantity),
          ErrInsufficientStock);
    } else if (auto taken = co_await repo.UpdateProductStock(ctx, (*product)->ID, -item.Quantity);
               !taken) {
      failure =
          errors::Wrap("failed to reserve stock for product " + (*product)->ID, taken.error());
    }
    // What this call took before the failing line is given back by the rollback of the
    // transaction it runs in.
    if (failure)
      co_return Fail(*failure);
    const auto& p = **product;
    const int64_t next = p.StockQuantity - item.Quantity;
    logStockChange(moves, p.ID, orderID, -item.Quantity, p.StockQuantity, next,
                   domain::StockReserve, "Stock reserved for order " + orderID);
    Announce(moves, logger::Sprintf("Stock reserved for order %s: product %s, qty %d, new stock %d",
                                    orderID, p.Name, item.Quantity, next));
  }
  co_return Result<>{};
}

// Release and deduction share one walk: a product no longer active is skipped silently.
Task<Result<>> StockService::moveStock(repository::Repository& repo, const Context& ctx,
                                       const std::string& orderID,
                                       const std::vector<OrderItemInput>& items,
                                       pg::AfterCommit& moves, const Movement& m) {
  if (auto locked = co_await LockInOrder(repo, ctx, items); !locked)
    co_return locked;
  for (const auto& item : items) {
    auto product = co_await repo.GetProductByID(ctx, item.ProductID, true);
    if (!product)
      co_return FailWrap("failed to get product " + item.ProductID, product.error());
    if (!*product)
      continue;
    const auto& p = **product;
    const int64_t change = m.sign * item.Quantity;
    if (change != 0) {
      if (auto moved = co_await repo.UpdateProductStock(ctx, p.ID, change); !moved) {
        co_return FailWrap(m.failure + p.ID, moved.error());
      }
    }
    const int64_t next = p.StockQuantity + change;
    logStockChange(moves, p.ID, orderID, change, p.StockQuantity, next, m.reason,
                   m.notes + orderID);
    Announce(moves, logger::Sprintf(m.line, orderID, p.Name, item.Quantity, next));
  }
  co_return Result<>{};
}

Task<Result<>> StockService::ReleaseStock(repository::Repository& repo, const Context& ctx,
                                          const std::string& orderID,
                                          const std::vector<OrderItemInput>& items,
                                          pg::AfterCommit& moves) {
  static const Movement kRelease{+1, domain::StockRelease, "failed to release stock for product ",
                                 "Stock released for cancelled order ",
                                 "Stock released for order %s: product %s, qty %d, new stock %d"};
  co_return co_await moveStock(repo, ctx, orderID, items, moves, kRelease);
}

Task<Result<>> StockService::DeductStock(repository::Repository& repo, const Context& ctx,
                                         const std::string& orderID,
                                         const std::vector<OrderItemInput>& items,
                                         pg::AfterCommit& moves) {
  static const Movement kDeduct{-1, domain::StockSale, "failed to deduct stock for product ",
                                "Stock deducted for paid order ",
                                "Stock deducted for order %s: product %s, qty %d, new stock %d"};
  co_return co_await moveStock(repo, ctx, orderID, items, moves, kDeduct);
}

}  // namespace service
