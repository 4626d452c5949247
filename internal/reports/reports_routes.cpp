/*
 * Serves the sales and product reports over HTTP, as JSON or as a CSV download, and registers
 * their routes and API description. Both handlers take the same path: ReportRequest settles the
 * store and period or answers with an error, the service computes the report, and the result is
 * written in the form the client wants. Each path through a handler writes one response and then
 * ends. Attach is the entry point that adds these routes and the analytics ones to the
 * application.
 */
#include "internal/reports/reports_routes.hpp"

#include "internal/reports/analytics_routes.hpp"

#include "internal/platform/csv_export.hpp"
#include "internal/reports/report_service.hpp"
#include "pkg/response/response.hpp"

namespace handler {
namespace {

// The store and the period of a report request; answers the request itself when either is
// missing or malformed.
std::optional<std::pair<std::string, ports::ReportQuery>> ReportRequest(http::Ctx& c,
                                                                        const Principal& p,
                                                                        logger::Logger& log) {
  // The store comes from the signed-in principal, not from the query, so a request cannot name
  // another store.
  std::string store_id = p.store_id;
  if (store_id.empty()) {
    response::WriteError(c, errors::Kind::kInvalidArgument, "Store ID required");
    return std::nullopt;
  }
  auto query = ports::ReportQuery::FromQuery(c.req.raw_query);
  if (!query) {
    response::Fail(c, log, "Invalid query parameters", query.error());
    return std::nullopt;
  }
  // An empty result means the response has already been written, so the caller must return without
  // writing another.
  return std::pair{std::move(store_id), std::move(*query)};
}

// One line of the product report's CSV form: the three rankings one after another, a category's
// line naming the category alone.
struct ProductReportLine {
  // The value is "revenue", "quantity" or "category", and tells which ranking the line belongs to.
  std::string ranking;
  // Empty on category lines, which stand for no single product.
  std::optional<std::string> product_id;
  std::string product_name, sku, category;
  int64_t quantity_sold = 0;
  money::Money revenue;
};
// Boost.Describe exposes only the members listed here, so a field added to the struct must be
// added to this list as well.
BOOST_DESCRIBE_STRUCT(ProductReportLine, (),
                      (ranking, product_id, product_name, sku, category, quantity_sold, revenue))

std::string ProductReportCsv(const ports::ProductReport& report) {
  std::string out;
  // Written before any line, so a period without sales still yields a file with its header.
  record::CsvHeader<ProductReportLine>(out);
  // A product that ranks in both lists gets two lines, told apart by the ranking column.
  for (auto [ranking, list] :
       {std::pair{"revenue", &report.by_revenue}, std::pair{"quantity", &report.by_quantity}}) {
    for (const ports::ProductRank& p : *list) {
      record::CsvRow(out, ProductReportLine{ranking, p.product_id, p.product_name, p.sku, "",
                                            p.quantity_sold, p.revenue});
    }
  }
  for (const ports::CategoryRank& c : report.by_category) {
    record::CsvRow(out, ProductReportLine{"category", std::nullopt, "", "", c.category,
                                          c.quantity_sold, c.revenue});
  }
  return out;
}

// For "sales" from 2024-05-01 to 2024-05-31 this gives "sales-2024-05-01-2024-05-31.csv", the
// pattern announced in the route descriptions below.
std::string ReportFileName(const char* what, const ports::ReportQuery& q) {
  return std::string(what) + "-" + q.from + "-" + q.to + ".csv";
}

}  // namespace

Task<void> ReportsHandler::SalesReport(http::Ctx& c, const Principal& p) {
  auto request = ReportRequest(c, p, log_);
  if (!request)
    co_return;
  auto report = co_await report_service_->Sales(c.ctx, request->first, request->second);
  if (!report) {
    response::Fail(c, log_, "Failed to get sales report", report.error());
    co_return;
  }
  // The CSV form holds the buckets only; the totals, the time zone and the comparison appear in
  // the JSON form alone.
  if (WantsCsv(c)) {
    std::string csv;
    record::CsvHeader<ports::SalesRow>(csv);
    for (const ports::SalesRow& bucket : report->buckets)
      record::CsvRow(csv, bucket);
    WriteCsvFile(c, ReportFileName("sales", request->second), std::move(csv));
    co_return;
  }
  response::WriteSuccess(c, 200, record::ToJSON(*report));
}

Task<void> ReportsHandler::ProductReport(http::Ctx& c, const Principal& p) {
  auto request = ReportRequest(c, p, log_);
  if (!request)
    co_return;
  auto report = co_await report_service_->Products(c.ctx, request->first, request->second);
  if (!report) {
    response::Fail(c, log_, "Failed to get product report", report.error());
    co_return;
  }
  if (WantsCsv(c)) {
    // Unlike the sales file, this one flattens three lists into one table, hence the separate
    // builder.
    WriteCsvFile(c, ReportFileName("products", request->second), ProductReportCsv(*report));
    co_return;
  }
  response::WriteSuccess(c, 200, record::ToJSON(*report));
}

void ReportsHandler::Register(Routes& r) {
  auto reports = r.signed_in.Group("/reports");
  // Adds what both descriptions share: the tag, the two required dates and the 400 answer. It
  // takes the operation by value and returns it, so further parameters can be chained on.
  const auto period = [](Operation op) {
    return op.Tag("Reports")
        .Query("from", record::Typed("string", "date"), "The first day, the store's.", true)
        .Query("to", record::Typed("string", "date"),
               "The last day, included; at most three years after from.", true)
        .Refuses({400});
  };
  // Both report routes require the kReports permission and go through the same kReport share.
  reports.GET(
      "/sales", "SalesReport", Permission::kReports,
      r.shares->Wrap(middleware::Share::kReport, Bind(*this, &ReportsHandler::SalesReport)));
  // The name matches the one given to the route above. These values only document the parameters;
  // parsing happens in ReportQuery::FromQuery, so a changed choice or default has to be changed in
  // both places.
  r.doc.Describe(
      "SalesReport",
      period(Operation("Report the sales of a period"))
          .Query("interval",
                 boost::json::object{{"type", "string"},
                                     {"enum", boost::json::array{"day", "week", "month"}},
                                     {"default", "day"}},
                 "The buckets: days, weeks (Monday to Sunday) or months, clipped to the period.")
          .Query("compare",
                 boost::json::object{{"type", "string"}, {"enum", boost::json::array{"previous"}}},
                 "previous: add the period of equal length just before, and each figure's "
                 "change in percent.")
          .Answer<ports::SalesReport>(200, "The buckets and the period's totals.")
          .Csv("sales-<from>-<to>.csv"));
  reports.GET(
      "/products", "ProductReport", Permission::kReports,
      r.shares->Wrap(middleware::Share::kReport, Bind(*this, &ReportsHandler::ProductReport)));
  // The limit applies to each ranking separately: with the default of 10 a report can hold up to
  // 30 rows.
  r.doc.Describe(
      "ProductReport",
      period(Operation("Rank the products and categories of a period"))
          .Query("limit",
                 boost::json::object{
                     {"type", "integer"}, {"minimum", 1}, {"maximum", 100}, {"default", 10}},
                 "Rows of each ranking.")
          .Answer<ports::ProductReport>(200, "By revenue, by quantity, categories by revenue.")
          .Csv("products-<from>-<to>.csv"));
}

}  // namespace handler

namespace reports {

// Creates both handlers from the same shared parts, hands them to the application to keep, and
// registers their routes.
void Attach(platform::App& app) {
  app.Keep<handler::AnalyticsHandler>(app.parts).Register(app.routes);
  app.Keep<handler::ReportsHandler>(app.parts).Register(app.routes);
}

}  // namespace reports
