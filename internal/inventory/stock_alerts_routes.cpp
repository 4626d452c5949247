/*
 * Serves the open alerts as JSON pages and describes the route for the API document. The store
 * comes from the principal, not from the query, so a request cannot name another store. The paging
 * values are used twice, for the read and again for the page written out.
 */
#include "internal/inventory/stock_alerts_routes.hpp"

#include "internal/inventory/stock_alert_service.hpp"
#include "pkg/response/response.hpp"

namespace handler {

Task<void> StockAlertsHandler::ListOpenAlerts(http::Ctx& c, const Principal& p) {
  const std::string store_id = p.store_id;
  if (store_id.empty()) {
    response::WriteError(c, errors::Kind::kInvalidArgument, "Store ID required");
    co_return;
  }
  const auto params = PagingFromQuery(c.req.raw_query);
  auto page = co_await stock_alert_service_->ListOpen(c.ctx, store_id, params);
  if (!page) {
    response::Fail(c, log_, "Failed to get stock alerts", page.error());
    co_return;
  }
  response::WriteSuccess(c, 200, PageJSON(page->items, page->total, params));
}

void StockAlertsHandler::Register(Routes& r) {
  r.signed_in.GET("/inventory/alerts", "ListOpenAlerts", Permission::kCatalogueRead,
                  Bind(*this, &StockAlertsHandler::ListOpenAlerts));
  // The description refers to the route by its name, so the name has to be the same as in the GET
  // call.
  r.doc.Describe("ListOpenAlerts",
                 Operation("List the open low-stock alerts")
                     .Tag("Inventory")
                     .Query("page", record::Typed("integer"), "The page, from 1.")
                     .Query("page_size", record::Typed("integer"), "Alerts a page (1-100).")
                     .AnswerPage<domain::StockAlert>("A page of alerts.")
                     .Refuses({400}));
}

}  // namespace handler
