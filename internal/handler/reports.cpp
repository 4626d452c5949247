/*
 * Serves the sales and product reports. Both handlers first call ReportRequest, which yields the
 * store id and the parsed query or answers the request itself, then await the report service and
 * write the report as JSON. Register hangs both routes in the signed-in group, whose token check
 * supplies the store id that ReportRequest reads.
 */
#include "internal/handler/reports.hpp"

#include "internal/service/report_service.hpp"
#include "pkg/response/response.hpp"

namespace handler {
namespace {

// The store and the period of a report request; answers the request itself when either is
// missing or malformed.
std::optional<std::pair<std::string, ports::ReportQuery>> ReportRequest(http::Ctx& c,
                                                                        logger::Logger& log) {
  std::string store_id = ContextText(c, "store_id");
  if (store_id.empty()) {
    response::WriteError(c, errors::Kind::kInvalidArgument, "Store ID required");
    return std::nullopt;
  }
  // Parsing comes after the store check, so a request lacking both is told about the store.
  auto query = ports::ReportQuery::FromQuery(c.req.raw_query);
  if (!query) {
    response::Fail(c, log, "Invalid query parameters", query.error());
    return std::nullopt;
  }
  return std::pair{std::move(store_id), std::move(*query)};
}

}  // namespace

Task<void> ReportsHandler::SalesReport(http::Ctx& c) {
  auto request = ReportRequest(c, log_);
  // An empty result means the error answer is already written, so the handler must return without
  // writing another.
  if (!request)
    co_return;
  auto report = co_await svc_->report_service->Sales(c.ctx, request->first, request->second);
  if (!report) {
    response::Fail(c, log_, "Failed to get sales report", report.error());
    co_return;
  }
  response::WriteSuccess(c, 200, record::ToJSON(*report));
}

Task<void> ReportsHandler::ProductReport(http::Ctx& c) {
  auto request = ReportRequest(c, log_);
  if (!request)
    co_return;
  auto report = co_await svc_->report_service->Products(c.ctx, request->first, request->second);
  if (!report) {
    response::Fail(c, log_, "Failed to get product report", report.error());
    co_return;
  }
  response::WriteSuccess(c, 200, record::ToJSON(*report));
}

void ReportsHandler::Register(Routes& r) {
  // The group prefix joins that of signed_in, so the sales report is found at
  // /api/v1/reports/sales.
  auto reports = r.signed_in.Group("/reports");
  reports.GET("/sales", "SalesReport", Bind(*this, &ReportsHandler::SalesReport));
  reports.GET("/products", "ProductReport", Bind(*this, &ReportsHandler::ProductReport));
}

}  // namespace handler
