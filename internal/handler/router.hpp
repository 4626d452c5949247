#pragma once

#include <memory>

#include "config/config.hpp"
#include "internal/handler/handlers.hpp"
#include "internal/middleware/middleware.hpp"
#include "pkg/http/router.hpp"
#include "pkg/logger/logger.hpp"

// The route table: the global chain (recovery, cross-origin headers, request log, rate limit),
// the health check, /metrics, the static files under /uploads and the /api/v1 groups.
namespace handler {

// With redis, the rate limit is kept there under cfg.redis.key_prefix; without, in the process.
Result<std::unique_ptr<http::Router>> SetupRouter(handler::Handlers& h, middleware::Middleware& mw,
                                                  logger::Logger& log, const config::Config& cfg,
                                                  std::shared_ptr<redis::Client> redis = nullptr);

}  // namespace handler
