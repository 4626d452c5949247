/*
 * Renders the service's figures as Prometheus text and builds the small router that serves them.
 * Each scrape calls WriteMetrics, which reads the sources at that moment and writes family after
 * family into one Exposition; no figure is kept here between scrapes. The helpers write a family's
 * heading before its samples, so a new figure needs both under the same name. MetricsRouter puts
 * the sources in shared ownership with its handler, so they last as long as the route does.
 */
#include "internal/platform/metrics.hpp"

#include <map>
#include <utility>
#include <vector>

#include "pkg/cpu/pool.hpp"
#include "pkg/http/clientip.hpp"
#include "pkg/metrics/process.hpp"
#include "pkg/password/password.hpp"

namespace handler {
namespace {

using metrics::Type;

// The position is the link to RouteTraffic's by_class: slot 0 is written as 1xx, slot 3 as 4xx.
// Reordering the names would put counts under the wrong class.
constexpr std::array<std::string_view, 5> kStatusClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};

// Counts by route, method and status class; a class a route never answered is left out rather
// than written as a zero for every route.
void WriteRequests(metrics::Exposition& out, const std::vector<const http::RouteTraffic*>& all) {
  // The heading is written once, ahead of the loops, because the text form wants all samples of a
  // family together; it appears even when no route has answered yet.
  out.Family("kovalta_http_requests_total",
             "HTTP requests answered, by route pattern (unmatched: no route), method and status "
             "class.",
             Type::kCounter);
  for (const auto* t : all) {
    for (size_t k = 0; k < kStatusClasses.size(); ++k) {
      // The counter is read once into n, so the value tested is the value written even while
      // requests go on counting.
      if (const uint64_t n = t->by_class[k].Value(); n > 0) {
        out.Sample("kovalta_http_requests_total",
                   {{"route", t->pattern}, {"method", t->method}, {"status", kStatusClasses[k]}},
                   static_cast<double>(n));
      }
    }
  }
}

// One histogram per pattern: the routes of the methods that share a pattern are added up.
void WriteLatency(metrics::Exposition& out, const std::vector<const http::RouteTraffic*>& all) {
  // The vector keeps the patterns in the order they are first met, and the map finds a pattern's
  // slot in it. Both hold views of the pattern texts, which belong to the router's traffic
  // entries.
  std::vector<std::pair<std::string_view, metrics::HistogramSnapshot>> by_pattern;
  std::map<std::string_view, size_t> index;
  for (const auto* t : all) {
    auto snapshot = t->seconds.Snapshot();
    // A route without a request adds no slot, so a pattern appears only once one of its methods
    // has been timed.
    if (snapshot.count == 0)
      continue;
    // The size before the append is the slot a new pattern is about to get; for a known pattern
    // try_emplace changes nothing and returns the earlier slot. With GET /a timed 3 times and POST
    // /a twice, GET opens slot 0 and POST is merged into it, giving one histogram of 5.
    const auto [it, added] = index.try_emplace(t->pattern, by_pattern.size());
    if (added)
      by_pattern.emplace_back(t->pattern, metrics::HistogramSnapshot{});
    by_pattern[it->second].second.Merge(snapshot);
  }
  out.Family("kovalta_http_request_duration_seconds",
             "Time from routing a request to the end of its handlers, by route pattern.",
             Type::kHistogram);
  for (const auto& [pattern, snapshot] : by_pattern) {
    const std::pair<std::string_view, std::string_view> labels[] = {{"route", pattern}};
    out.Sample("kovalta_http_request_duration_seconds", labels, snapshot);
  }
}

void WriteGauge(metrics::Exposition& out, std::string_view name, std::string_view help,
                double value) {
  out.Family(name, help, Type::kGauge).Sample(name, {}, value);
}

// The text form carries floating-point values, so a count is exact up to 2^53 and rounded beyond
// that.
void WriteCounter(metrics::Exposition& out, std::string_view name, std::string_view help,
                  uint64_t value) {
  out.Family(name, help, Type::kCounter).Sample(name, {}, static_cast<double>(value));
}

// Takes one set of statistics, so the pool's figures in a scrape all come from the same GetStats
// call.
void WritePool(metrics::Exposition& out, const pg::Pool::Stats& s) {
  WriteGauge(out, "kovalta_db_pool_open_connections",
             "Database connections open (or opening) for single statements and transactions.",
             static_cast<double>(s.open));
  WriteGauge(out, "kovalta_db_pool_idle_connections", "Open database connections not in use.",
             static_cast<double>(s.idle));
  WriteGauge(out, "kovalta_db_pool_in_use_connections", "Open database connections in use.",
             static_cast<double>(s.in_use));
  WriteGauge(out, "kovalta_db_pool_waiters", "Callers waiting for a database connection.",
             static_cast<double>(s.waiting));
  WriteGauge(out, "kovalta_db_pool_pipelines",
             "Database connections shared by reads in pipeline mode.",
             static_cast<double>(s.pipelines));
  out.Family("kovalta_db_pool_wait_seconds",
             "Time a statement or transaction waited for a database connection, opening a new "
             "one included.",
             Type::kHistogram)
      .Sample("kovalta_db_pool_wait_seconds", {}, s.acquire_wait);
  WriteGauge(out, "kovalta_db_pipeline_depth",
             "Statements sent or queued on the shared read pipelines, not yet answered.",
             static_cast<double>(s.pipeline_depth));
  WriteCounter(out, "kovalta_db_pipeline_statements_total",
               "Statements sent on the shared read pipelines.", s.pipeline_statements);
  WriteCounter(out, "kovalta_db_pipeline_syncs_total",
               "Sync points sent on the shared read pipelines (statements per sync: the ratio "
               "of the two).",
               s.pipeline_syncs);
  WriteCounter(out, "kovalta_db_transaction_retries_total",
               "Transactions run again after losing a deadlock or serialization conflict.",
               s.transaction_retries);
}

// A figure the kernel would not give is left out of this scrape and the reason logged.
void WriteProcess(metrics::Exposition& out, logger::Logger* log) {
  // The log may be null; the figure is then left out without a word. The two figures below are
  // read independently, so a failure of one does not cost the other.
  auto report = [log](const errors::Error& err) {
    if (log != nullptr)
      log->Errorf("Failed to read a process figure for /metrics: %v", err);
  };
  if (auto rss = metrics::ResidentMemoryBytes(); rss) {
    WriteGauge(out, "kovalta_process_resident_memory_bytes", "Resident memory of the process.",
               static_cast<double>(*rss));
  } else {
    report(rss.error());
  }
  if (auto fds = metrics::OpenFileDescriptors(); fds) {
    WriteGauge(out, "kovalta_process_open_fds", "File descriptors the process holds open.",
               static_cast<double>(*fds));
  } else {
    report(fds.error());
  }
}

}  // namespace

// The router, pool, limiter and orders_created must be set, since they are used without a check;
// only log may be null.
std::string WriteMetrics(const MetricsSources& sources) {
  metrics::Exposition out;
  // One list serves both writers, but each reads the live values itself, so a request that ends in
  // between can show in the latency and not yet in the counts.
  const auto traffic = sources.router->Traffic();
  WriteRequests(out, traffic);
  WriteLatency(out, traffic);
  WriteGauge(out, "kovalta_http_requests_in_flight",
             "Requests routed whose handlers have not finished.",
             static_cast<double>(sources.router->InFlight()));
  WritePool(out, sources.pool->GetStats());
  WriteCounter(out, "kovalta_rate_limit_refused_total",
               "Requests refused by the per-client rate limit (429).", sources.limiter->Refused());
  WriteGauge(out, "kovalta_cpu_pool_queued_jobs",
             "Jobs waiting for a thread of the CPU pool (password hashing, files).",
             static_cast<double>(cpu::Queued().Value()));
  WriteCounter(out, "kovalta_password_checks_total",
               "Password hash checks run (logins and reset requests, for an address without an "
               "account too).",
               password::Checks());
  WriteGauge(out, "kovalta_cpu_documents_queued_jobs",
             "Jobs waiting for a thread of the documents' pool (PDF drawing, imports, CSV pages).",
             static_cast<double>(cpu::DocumentsQueued().Value()));
  WriteCounter(out, "kovalta_orders_created_total", "Orders whose creation committed.",
               sources.orders_created->Value());
  WriteProcess(out, sources.log);
  return out.Take();
}

Result<std::unique_ptr<http::Router>> MetricsRouter(std::string_view allow,
                                                    MetricsSources sources) {
  // The parser for proxy lists is used here as a plain reader of addresses and ranges. It runs
  // before anything is built, so a bad entry stops the start of the listener with the setting's
  // name in the error.
  auto parsed = http::TrustedProxies::Parse(allow);
  if (!parsed)
    return FailWrap("[app] metrics_allow", parsed.error());
  // The handler outlives this call, so it holds the list and the sources by shared pointer; copies
  // of the handler then share one set.
  auto allowed = std::make_shared<const http::TrustedProxies>(std::move(*parsed));
  auto from = std::make_shared<const MetricsSources>(std::move(sources));
  auto router = std::make_unique<http::Router>(false);
  router->Use(middleware::Recovery(false));
  router->Root().GET("/metrics", "Metrics", [allowed, from](http::Ctx& c) -> Task<void> {
    // The peer is checked before any figure is read, so a refused caller costs no scrape.
    if (!allowed->Contains(c.req.peer_address)) {
      http::WriteNotFound(c);
      co_return;
    }
    c.Write(200, std::string(metrics::kContentType), WriteMetrics(*from));
  });
  return Result<std::unique_ptr<http::Router>>(std::move(router));
}

}  // namespace handler
