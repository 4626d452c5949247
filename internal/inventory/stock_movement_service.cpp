/*
 * Serves the stock ledger in two shapes: a page of history with its totals, and the successive
 * batches of an export. Both put the filter through CheckFilter before the first read. Both count
 * on the repository returning up to one row more than asked; the extra row is dropped here.
 */
#include "internal/inventory/stock_movement_service.hpp"

#include <algorithm>

#include "internal/catalogue/product_service.hpp"
#include "internal/platform/errors.hpp"

namespace service {

Task<Result<>> StockMovementService::CheckFilter(const Context& ctx, const std::string& store_id,
                                                 const ports::MovementFilter& filter) {
  // The reason needs no query, so a bad word fails before the product is looked up.
  if (filter.reason && !record::FromWord<domain::MovementReason>(*filter.reason))
    co_return Fail(errors::InvalidArgument("invalid reason"));
  if (filter.product_id) {
    auto owned = co_await StoreProduct(products_, ctx, store_id, *filter.product_id);
    if (!owned)
      co_return Fail(owned.error());
    if (!*owned)
      co_return Fail(kErrProductNotFound);
  }
  co_return Result<>{};
}

Task<Result<std::vector<repository::LedgerLine>>> StockMovementService::ExportPage(
    const Context& ctx, const std::string& store_id, ports::MovementFilter filter,
    const repository::LedgerLine* after, int64_t limit) {
  // Only the first batch is checked. A later one carries the last line already written, whose id
  // replaces the filter's cursor.
  if (after) {
    filter.after = after->id;
  } else if (auto checked = co_await CheckFilter(ctx, store_id, filter); !checked) {
    co_return Fail(checked.error());
  }
  // The cursor sets the position, so the page and size that came with the request are overwritten.
  filter.page = 1;
  filter.page_size = limit;
  auto movements = co_await movements_.ListLines(ctx, store_id, filter);
  if (!movements)
    co_return FailWrap("failed to export stock movements", movements.error());
  if (static_cast<int64_t>(movements->size()) > limit)
    movements->pop_back();  // the statement reads one more, to tell whether a page follows
  co_return std::move(*movements);
}

Task<Result<ports::MovementPage>> StockMovementService::History(
    const Context& ctx, const std::string& store_id, const ports::MovementFilter& filter) {
  if (auto checked = co_await CheckFilter(ctx, store_id, filter); !checked)
    co_return Fail(checked.error());
  auto movements = co_await movements_.List(ctx, store_id, filter);
  if (!movements)
    co_return FailWrap("failed to get stock movements", movements.error());
  std::vector<domain::StockMovement>& items = *movements;
  ports::MovementPage page{.page_size = filter.page_size};
  // The statement reads one movement more than a page: its presence says another page follows.
  if (static_cast<int64_t>(items.size()) > filter.page_size) {
    items.pop_back();
    // The cursor is the last movement kept: with a page of 20 and 21 read, the 20th's id.
    page.next_cursor = std::to_string(items.back().id);
  }
  page.data = record::ToJSON(items);
  // Only a read without a cursor is counted; a cursor page carries no total.
  if (!filter.after) {
    auto total = co_await movements_.Count(ctx, store_id, filter);
    if (!total)
      co_return FailWrap("failed to count stock movements", total.error());
    page.total = *total;
    page.page = filter.page;
    // Rounds up, so page_size must be at least 1: 41 movements at 20 a page make (41 + 19) / 20 =
    // 3 pages, and none make 0.
    page.total_pages = (*total + filter.page_size - 1) / filter.page_size;
  }
  co_return page;
}

}  // namespace service
