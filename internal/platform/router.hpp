#pragma once

#include <memory>

#include "internal/middleware/middleware.hpp"
#include "internal/platform/app.hpp"
#include "internal/platform/parts.hpp"
#include "pkg/http/router.hpp"
#include "pkg/redis/client.hpp"

// The route table: the global chain (recovery, cross-origin headers, request log, rate limit),
// the API document and every slice's routes; and the metrics listener's own router.
namespace handler {

// The server's routes, and what the slices asked to run at start and in the background.
struct Assembly {
  std::unique_ptr<ApiDoc> doc;
  std::unique_ptr<platform::App> app;
  std::unique_ptr<http::Router> router;
  // GET /metrics alone, for the listener of [metrics] listen; never on the public port.
  std::unique_ptr<http::Router> metrics;
};

// Attaches every slice. With redis, the rate limit is kept there under cfg.redis.key_prefix;
// without, in the process.
Result<Assembly> SetupRouter(const platform::Parts& parts, middleware::Middleware& mw,
                             std::shared_ptr<redis::Client> redis = nullptr);

}  // namespace handler
