/*
 * Assembles the router from the configuration: a proxy list that does not parse ends it before
 * anything is built, then come the global handlers, the upload files, the API groups and the
 * metrics route. The request log and the rate limiter share one proxy list, and the metrics are
 * handed the same limiter that counts the requests.
 */
#include "internal/handler/router.hpp"

#include "internal/handler/metrics.hpp"

#include "pkg/http/static.hpp"

namespace handler {

Result<std::unique_ptr<http::Router>> SetupRouter(Handlers& h, middleware::Middleware& mw,
                                                  logger::Logger& log, const config::Config& cfg) {
  auto proxies = http::TrustedProxies::Parse(cfg.app.trusted_proxies);
  if (!proxies)
    return FailWrap("[app] trusted_proxies", proxies.error());
  auto trusted = std::make_shared<const http::TrustedProxies>(std::move(*proxies));

  // Anything but the exact word production turns debug mode on, an empty env included.
  const bool debug_mode = cfg.app.env != "production";
  auto router = std::make_unique<http::Router>(debug_mode);
  router->Use(middleware::Recovery(debug_mode));
  router->Use(middleware::CORSMiddleware());
  router->Use(middleware::RequestLogger(log, trusted));
  auto limiter = std::make_shared<middleware::RateLimiter>(trusted);
  router->Use(limiter->Handler());

  auto uploads = router->Group("/uploads");
  uploads.GET("/*filepath", "static", http::StaticFiles(cfg.upload.upload_path));
  uploads.HEAD("/*filepath", "static", http::StaticFiles(cfg.upload.upload_path));

  auto api = router->Group("/api/v1");
  // A configured 0 or less becomes 1 before the cast, so a negative number cannot turn into a huge
  // size_t.
  auto store_writes = std::make_shared<context::KeyedSlots>(
      static_cast<size_t>(std::max<int64_t>(cfg.database.max_writes_per_store, 1)));
  Routes routes{router->Root(), api,
                api.Group("", {mw.AuthMiddleware(), middleware::StoreWrites(store_writes)})};
  h.Register(routes);
  if (auto metrics = RegisterMetrics(routes.root, cfg.app.metrics_allow,
                                     {router.get(), limiter, h.services, &log});
      !metrics) {
    return Fail(metrics.error());
  }
  return router;
}

}  // namespace handler
