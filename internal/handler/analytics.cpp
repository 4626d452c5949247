#include "internal/handler/handler.hpp"
#include "pkg/http/query.hpp"
#include "pkg/response/response.hpp"

namespace handler {

Task<void> Handler::GetDashboard(http::Ctx& c) {
  const std::string storeID = ContextText(c, "store_id");
  if (storeID.empty()) {
    response::WriteError(c, errors::Kind::kInvalidArgument, "Store ID required");
    co_return;
  }
  auto metrics = co_await svc_->AnalyticsService->GetDashboardMetrics(c.ctx, storeID);
  if (!metrics) {
    response::Fail(c, log_, "Failed to get dashboard", metrics.error());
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
    response::Fail(c, log_, "Failed to get sales analytics", points.error());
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
    response::Fail(c, log_, "Failed to get inventory analytics", figures.error());
    co_return;
  }
  json::Writer w;
  ports::WriteJSON(w, *figures);
  response::WriteSuccess(c, 200, w.Take());
}

}  // namespace handler
