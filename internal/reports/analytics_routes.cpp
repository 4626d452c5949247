/*
 * Serves the dashboard, the sales chart and the stock figures as signed-in GET routes. Each
 * handler takes the store from the caller's token, never from the request, asks the analytics
 * service and writes either its result as JSON or the failure. Register ties the handlers to their
 * paths and describes them for the API document.
 */
#include "internal/reports/analytics_routes.hpp"
#include "pkg/http/query.hpp"
#include "pkg/response/response.hpp"

namespace handler {

Task<void> AnalyticsHandler::GetDashboard(http::Ctx& c, const Principal& p) {
  const std::string store_id = p.store_id;
  // A caller who has set up no store has no role either, and so passes the permission check; this
  // stops them before the service is asked about an empty ID.
  if (store_id.empty()) {
    response::WriteError(c, errors::Kind::kInvalidArgument, "Store ID required");
    co_return;
  }
  auto metrics = co_await analytics_service_->GetDashboardMetrics(c.ctx, store_id);
  if (!metrics) {
    response::Fail(c, log_, "Failed to get dashboard", metrics.error());
    co_return;
  }
  response::WriteSuccess(c, 200, record::ToJSON(*metrics));
}

Task<void> AnalyticsHandler::GetSalesAnalytics(http::Ctx& c, const Principal& p) {
  const std::string store_id = p.store_id;
  // A request without the parameter gets the week, the default the API document states.
  const std::string period = http::QueryValue(c.req.raw_query, "period").value_or("week");
  auto chart = co_await analytics_service_->GetSalesAnalytics(c.ctx, store_id, period);
  if (!chart) {
    response::Fail(c, log_, "Failed to get sales analytics", chart.error());
    co_return;
  }
  // The answer stays a list of points; the clock its days follow travels beside it.
  c.SetHeader("X-Store-Timezone", chart->timezone);
  // Only the points form the body, so the time zone has to be set as a header before this.
  response::WriteSuccess(c, 200, record::ToJSON(chart->points));
}

Task<void> AnalyticsHandler::GetInventoryAnalytics(http::Ctx& c, const Principal& p) {
  const std::string store_id = p.store_id;
  auto figures = co_await analytics_service_->GetInventoryAnalytics(c.ctx, store_id);
  if (!figures) {
    response::Fail(c, log_, "Failed to get inventory analytics", figures.error());
    co_return;
  }
  response::WriteSuccess(c, 200, record::ToJSON(*figures));
}

// The route name is what joins a route to its description and to the permission recorded for it,
// so the same word must stand in both calls of each pair.
void AnalyticsHandler::Register(Routes& r) {
  r.signed_in.GET("/dashboard", "GetDashboard", Permission::kReports,
                  Bind(*this, &AnalyticsHandler::GetDashboard));
  r.doc.Describe("GetDashboard",
                 Operation("Read today's and this month's figures")
                     .Tag("Figures")
                     .Text("Days and months are the store's, in its time zone (`timezone`).")
                     .Answer<ports::DashboardMetrics>(200, "The figures.")
                     .Refuses({400}));
  r.signed_in.GET("/analytics/sales", "GetSalesAnalytics", Permission::kReports,
                  Bind(*this, &AnalyticsHandler::GetSalesAnalytics));
  // The enum here only describes the parameter; the word is turned into a span of days by
  // PeriodSpan in the service.
  r.doc.Describe(
      "GetSalesAnalytics",
      Operation("Read the daily sales of a recent period")
          .Tag("Figures")
          .Query("period",
                 boost::json::object{{"type", "string"},
                                     {"enum", boost::json::array{"week", "month", "year"}},
                                     {"default", "week"}},
                 "The period ending today.")
          .Answer<std::vector<ports::SalesChartData>>(200, "One point a day with sales.")
          .AnswerHeader("X-Store-Timezone", "The zone of the store's days.")
          .Refuses({400}));
  r.signed_in.GET("/analytics/inventory", "GetInventoryAnalytics", Permission::kReports,
                  Bind(*this, &AnalyticsHandler::GetInventoryAnalytics));
  r.doc.Describe("GetInventoryAnalytics",
                 Operation("Read the stock figures")
                     .Tag("Figures")
                     .Answer<ports::InventoryAnalytics>(200, "The figures.")
                     .Refuses({400}));
}

}  // namespace handler
