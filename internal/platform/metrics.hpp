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

// Where the figures of /metrics come from. All of them outlive the route: the router holds it,
// and the limiter, the pool and the counter are shared.
struct MetricsSources {
  const http::Router* router = nullptr;
  std::shared_ptr<const middleware::RateLimiter> limiter;
  std::shared_ptr<pg::Pool> pool;
  std::shared_ptr<const metrics::Counter> orders_created;
  logger::Logger* log = nullptr;
};

// Every figure in the Prometheus text form, read now.
std::string WriteMetrics(const MetricsSources& sources);

// GET /metrics on root for the peers in allow (addresses and CIDR ranges, matched against the
// connection's own peer, not a forwarding header); anyone else gets the router's not-found
// answer, so the endpoint does not show it exists. An error for an entry of allow that is not an
// address or a range.
Result<> RegisterMetrics(const http::RouterGroup& root, std::string_view allow,
                         MetricsSources sources);

}  // namespace handler
