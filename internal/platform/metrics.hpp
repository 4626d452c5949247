#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/middleware/middleware.hpp"
#include "pkg/http/router.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/pg/pool.hpp"

namespace handler {

// Where the figures of /metrics come from. All of them outlive the metrics listener's router:
// the public router is kept until the process ends, and the limiter, the pool and the counter
// are shared.
struct MetricsSources {
  const http::Router* router = nullptr;
  std::shared_ptr<const middleware::RateLimiter> limiter;
  std::shared_ptr<pg::Pool> pool;
  std::shared_ptr<const metrics::Counter> orders_created;
  logger::Logger* log = nullptr;
};

// Every figure in the Prometheus text form, read now.
std::string WriteMetrics(const MetricsSources& sources);

// The router of the metrics listener ([metrics] listen), apart from the public one: GET /metrics
// for the peers in allow (addresses and CIDR ranges, matched against the connection's own peer,
// never a forwarding header); any other path, and any other peer, gets the not-found answer, so
// the endpoint does not show it exists. An error for an entry of allow that is not an address or
// a range.
Result<std::unique_ptr<http::Router>> MetricsRouter(std::string_view allow, MetricsSources sources);

}  // namespace handler
