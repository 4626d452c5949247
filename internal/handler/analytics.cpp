#include "internal/handler/handler.hpp"
#include "pkg/http/query.hpp"
#include "pkg/response/response.hpp"

namespace handler {

Task<void> Handler::GetDashboard(http::Ctx& c) {
  const std::string storeID = ContextText(c, "store_id");
  if (storeID.empty()) {
    response::WriteError(c, 400, "Store ID required");
    co_return;
  }
  auto metrics = co_await svc_->AnalyticsService->GetDashboardMetrics(c.ctx, storeID);
  if (!metrics) {
    log_.Errorf("Error getting dashboard: %v", metrics.error());
    response::WriteError(c, 500, "Failed to get dashboard", metrics.error().Text());
    co_return;
  }
  json::Writer w;
  ports::WriteJSON(w, *metrics);
  response::WriteSuccess(c, 200, w.Take());
}

Task<void> Handler::GetSalesAnalytics(http::Ctx& c) {
  const std::string storeID = ContextText(c, "store_id");
  const std::string period = http::QueryValue(c.req.rawQuery, "period").value_or("week");
  auto points = co_await svc_->AnalyticsService->GetSalesAnalytics(c.ctx, storeID, period);
  if (!points) {
    log_.Errorf("Error getting sales analytics: %v", points.error());
    response::WriteError(c, 500, "Failed to get sales analytics", points.error().Text());
    co_return;
  }
  json::Writer w;
  w.BeginArray();
  for (const auto& p : *points)
    ports::WriteJSON(w, p);
  w.EndArray();
  response::WriteSuccess(c, 200, w.Take());
}

Task<void> Handler::GetInventoryAnalytics(http::Ctx& c) {
  const std::string storeID = ContextText(c, "store_id");
  auto figures = co_await svc_->AnalyticsService->GetInventoryAnalytics(c.ctx, storeID);
  if (!figures) {
    log_.Errorf("Error getting inventory analytics: %v", figures.error());
    response::WriteError(c, 500, "Failed to get inventory analytics", figures.error().Text());
    co_return;
  }
  json::Writer w;
  ports::WriteJSON(w, *figures);
  response::WriteSuccess(c, 200, w.Take());
}

}  // namespace handler
