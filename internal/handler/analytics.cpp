/*
 * Serves the dashboard, sales and inventory figures as JSON. Each handler takes the store id from
 * the request context, not from the query, awaits the analytics service and writes either the
 * figures or a failure answer. Every failure branch ends with co_return, so a request gets one
 * answer.
 */
#include "internal/handler/handler.hpp"
#include "pkg/http/query.hpp"
#include "pkg/response/response.hpp"

namespace handler {

Task<void> Handler::GetDashboard(http::Ctx& c) {
  const std::string store_id = ContextText(c, "store_id");
  // Without a store id the request is refused before the service is called.
  if (store_id.empty()) {
    response::WriteError(c, errors::Kind::kInvalidArgument, "Store ID required");
    co_return;
  }
  auto metrics = co_await svc_->analytics_service->GetDashboardMetrics(c.ctx, store_id);
  if (!metrics) {
    response::Fail(c, log_, "Failed to get dashboard", metrics.error());
    co_return;
  }
  json::Writer w;
  ports::WriteJSON(w, *metrics);
  response::WriteSuccess(c, 200, w.Take());
}

Task<void> Handler::GetSalesAnalytics(http::Ctx& c) {
  const std::string store_id = ContextText(c, "store_id");
  // A request without a period gets the week; a given value goes to the service as it stands.
  const std::string period = http::QueryValue(c.req.raw_query, "period").value_or("week");
  auto points = co_await svc_->analytics_service->GetSalesAnalytics(c.ctx, store_id, period);
  if (!points) {
    response::Fail(c, log_, "Failed to get sales analytics", points.error());
    co_return;
  }
  json::Writer w;
  // The points are written one by one into a single array, so a period with no points answers []
  // rather than null.
  w.BeginArray();
  for (const auto& p : *points)
    ports::WriteJSON(w, p);
  w.EndArray();
  response::WriteSuccess(c, 200, w.Take());
}

Task<void> Handler::GetInventoryAnalytics(http::Ctx& c) {
  const std::string store_id = ContextText(c, "store_id");
  auto figures = co_await svc_->analytics_service->GetInventoryAnalytics(c.ctx, store_id);
  if (!figures) {
    response::Fail(c, log_, "Failed to get inventory analytics", figures.error());
    co_return;
  }
  json::Writer w;
  ports::WriteJSON(w, *figures);
  response::WriteSuccess(c, 200, w.Take());
}

}  // namespace handler
