#include "cmd/api/router.hpp"

#include "pkg/http/static.hpp"

namespace {

// Binds a handler operation as a route handler.
http::HandlerFunc Bind(handler::Handler& h, Task<void> (handler::Handler::*op)(http::Ctx&)) {
  return [&h, op](http::Ctx& c) { return (h.*op)(c); };
}

}  // namespace

Result<std::unique_ptr<http::Router>> setupRouter(handler::Handler& h, middleware::Middleware& mw,
                                                  logger::Logger& log, const config::Config& cfg) {
  auto proxies = http::TrustedProxies::Parse(cfg.App.TrustedProxies);
  if (!proxies)
    return Fail(proxies.error());
  auto trusted = std::make_shared<const http::TrustedProxies>(std::move(*proxies));

  const bool debugMode = cfg.App.Env != "production";
  auto router = std::make_unique<http::Router>(debugMode);
  router->Use(middleware::Recovery(debugMode));
  router->Use(middleware::CORSMiddleware());
  router->Use(middleware::RequestLogger(log, trusted));
  router->Use(std::make_shared<middleware::RateLimiter>(trusted)->Handler());

  router->Root().GET("/health", "HealthCheck", Bind(h, &handler::Handler::HealthCheck));
  auto uploads = router->Group("/uploads");
  uploads.GET("/*filepath", "static", http::StaticFiles(cfg.Upload.UploadPath));
  uploads.HEAD("/*filepath", "static", http::StaticFiles(cfg.Upload.UploadPath));

  auto api = router->Group("/api/v1");
  auto auth = api.Group("/auth");
  auto protectedRoutes = api.Group("", {mw.AuthMiddleware()});
  (void)auth;
  (void)protectedRoutes;
  return router;
}
