/*
 * Puts the stock ledger on HTTP, for the whole store and for one product, and wires the inventory
 * area into the app. Both routes end in one History, which parses the query, sets the product from
 * the route and answers with either a JSON page or a CSV export. Attach registers the movement and
 * alert routes and starts the periodic look for newly opened alerts.
 */
#include "internal/inventory/stock_movements_routes.hpp"

#include "internal/inventory/stock_alert_service.hpp"
#include "internal/inventory/stock_alerts_routes.hpp"

#include "internal/platform/csv_export.hpp"

#include "internal/inventory/stock_movement_service.hpp"
#include "pkg/response/response.hpp"

namespace handler {

// Takes the store and product ids by value, so the coroutine owns them after the route method that
// made them has returned. Every refusal is written to the response here and ends the call.
Task<void> StockMovementsHandler::History(http::Ctx& c, std::string store_id,
                                          std::optional<std::string> product_id) {
  if (store_id.empty()) {
    response::WriteError(c, errors::Kind::kInvalidArgument, "Store ID required");
    co_return;
  }
  auto filter = ports::MovementFilter::FromQuery(c.req.raw_query);
  if (!filter) {
    response::Fail(c, log_, "Invalid query parameters", filter.error());
    co_return;
  }
  // The route decides the product: whatever the query left in this field is replaced, by nothing
  // on the store-wide route.
  filter->product_id = std::move(product_id);
  if (WantsCsv(c)) {
    // Built apart from the co_await: g++ 12 mishandles a lambda temporary inside one.
    CsvExport<repository::LedgerLine>::Fetch fetch =
        [movements = stock_movement_service_, store_id, filter = *filter](
            const context::Context& ctx, const repository::LedgerLine* after, int64_t limit) {
          // The captured filter is copied on each call, so the cursor ExportPage sets in its copy
          // does not carry over; progress comes only through `after`. The store id is passed by
          // reference to the closure's own copy, so the closure must outlive the task it returns.
          return movements->ExportPage(ctx, store_id, filter, after, limit);
        };
    co_await WriteCsvExport<repository::LedgerLine>(
        c, log_, *zones_, store_id, "stock-movements.csv", "Failed to get stock movements",
        std::move(fetch));
    co_return;
  }
  auto page = co_await stock_movement_service_->History(c.ctx, store_id, *filter);
  if (!page) {
    response::Fail(c, log_, "Failed to get stock movements", page.error());
    co_return;
  }
  response::WriteSuccess(c, 200, record::ToJSON(*page));
}

Task<void> StockMovementsHandler::ListStoreMovements(http::Ctx& c, const Principal& p) {
  return History(c, p.store_id, std::nullopt);
}

// Not a coroutine itself: it hands back History's task, which still refers to c, so c must live
// until that task ends.
Task<void> StockMovementsHandler::ListProductMovements(http::Ctx& c, const Principal& p) {
  return History(c, p.store_id, std::string(c.Param("productId")));
}

void StockMovementsHandler::Register(Routes& r) {
  auto inventory = r.signed_in.Group("/inventory");
  // One description serves both routes, so their documented parameters cannot drift apart.
  const auto history = [](Operation op) {
    const auto text = [] { return record::Typed("string"); };
    return op.Tag("Inventory")
        .Query("page", record::Typed("integer"), "The page, from 1 (numbered pages).")
        .Query("page_size", record::Typed("integer"), "Movements a page (1-100, default 20).")
        .Query("after", text(), "The next_cursor of the page before: the next page, uncounted.")
        .Query("reason", text(),
               "Only this reason: initial, sale, release, adjustment, count, return, "
               "correction.")
        .Query("order_id", record::Typed("string", "uuid"), "Only an order's movements.")
        .Query("from", text(), "From this time (RFC 3339) or the start of this store day.")
        .Query("to", text(), "Before this time (RFC 3339) or to the end of this store day.")
        .AnswerMovementPage<domain::StockMovement>("A page of movements, newest first.")
        .Csv("stock-movements.csv")
        .Refuses({400});
  };
  inventory.GET("/movements", "ListStoreMovements", Permission::kCatalogueRead,
                ListHandler(*r.shares, Bind(*this, &StockMovementsHandler::ListStoreMovements)));
  r.doc.Describe("ListStoreMovements", history(Operation("Read the store's stock ledger")));
  inventory.GET("/:productId/movements", "ListProductMovements", Permission::kCatalogueRead,
                ListHandler(*r.shares, Bind(*this, &StockMovementsHandler::ListProductMovements)));
  // Only this route can name a product the store does not have, hence the extra 404.
  r.doc.Describe("ListProductMovements",
                 history(Operation("Read a product's stock ledger")).Refuses({404}));
}

}  // namespace handler

namespace inventory {

// Owners hear of low-stock alerts within seconds of their opening (an idle look is one read of
// an empty index).
void Attach(platform::App& app) {
  app.Keep<handler::StockMovementsHandler>(app.parts).Register(app.routes);
  app.Keep<handler::StockAlertsHandler>(app.parts).Register(app.routes);
  auto alerts = app.parts.Use<service::StockAlertService>();
  // The job captures its own copy of the service handle, as the local one ends with this function.
  app.Every(std::chrono::seconds(5), "Failed to notify low-stock alerts",
            [alerts](const context::Context& ctx) { return alerts->NotifyOpened(ctx); });
}

}  // namespace inventory
