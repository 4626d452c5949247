/*
 * Answers both history routes through one path. The two list methods hand History a product id or
 * none; it takes the store id from the request context, parses the query into a filter, and then
 * either exports CSV or writes one page as JSON. Each check that fails writes its response and
 * ends the request there.
 */
#include "internal/handler/stock_movements.hpp"

#include "internal/handler/csv_export.hpp"

#include "internal/service/stock_movement_service.hpp"
#include "pkg/response/response.hpp"

namespace handler {

Task<void> StockMovementsHandler::History(http::Ctx& c, std::optional<std::string> product_id) {
  const std::string store_id = ContextText(c, "store_id");
  if (store_id.empty()) {
    response::WriteError(c, errors::Kind::kInvalidArgument, "Store ID required");
    co_return;
  }
  auto filter = ports::MovementFilter::FromQuery(c.req.raw_query);
  if (!filter) {
    response::Fail(c, log_, "Invalid query parameters", filter.error());
    co_return;
  }
  // The product of the path replaces whatever the query put there; nullopt leaves the history
  // store-wide.
  filter->product_id = std::move(product_id);
  if (WantsCsv(c)) {
    // Built apart from the co_await: g++ 12 mishandles a lambda temporary inside one.
    CsvExport<domain::StockMovement>::Fetch fetch =
        [movements = svc_->stock_movement_service, store_id, filter = *filter](
            const context::Context& ctx, const domain::StockMovement* after, int64_t limit) {
          // store_id and filter are the lambda's own copies and move along with it into the
          // export.
          return movements->ExportPage(ctx, store_id, filter, after, limit);
        };
    co_await WriteCsvExport<domain::StockMovement>(
        c, log_, "stock-movements.csv", "Failed to get stock movements", std::move(fetch));
    co_return;
  }
  auto page = co_await svc_->stock_movement_service->History(c.ctx, store_id, *filter);
  if (!page) {
    response::Fail(c, log_, "Failed to get stock movements", page.error());
    co_return;
  }
  response::WriteSuccess(c, 200, record::ToJSON(*page));
}

Task<void> StockMovementsHandler::ListStoreMovements(http::Ctx& c) {
  return History(c, std::nullopt);
}

Task<void> StockMovementsHandler::ListProductMovements(http::Ctx& c) {
  // The path text is copied into a string that History takes by value, so its task still owns it
  // after this plain function has returned.
  return History(c, std::string(c.Param("productId")));
}

void StockMovementsHandler::Register(Routes& r) {
  auto inventory = r.signed_in.Group("/inventory");
  inventory.GET("/movements", "ListStoreMovements",
                Bind(*this, &StockMovementsHandler::ListStoreMovements));
  inventory.GET("/:productId/movements", "ListProductMovements",
                Bind(*this, &StockMovementsHandler::ListProductMovements));
}

}  // namespace handler
