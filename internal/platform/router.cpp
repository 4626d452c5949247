/*
 * Builds the whole route table at start from the configuration. Settings are parsed first, and a
 * bad one ends the set-up with an error naming its key. The global chain and the limiters come
 * next, then the slices attach their routes to two groups under /api/v1, one anonymous and one
 * signed in. The API document is built last, from the routes the router then holds. The limiters,
 * the proxy list and the write slots are shared pointers, so routes and middleware work on the
 * same counts.
 */
#include "internal/platform/router.hpp"

#include "internal/platform/api_reference.hpp"
#include "internal/platform/idempotency_service.hpp"
#include "internal/platform/metrics.hpp"

namespace handler {
namespace {

middleware::ShareLimits ShareLimitsOf(const config::FairnessConfig& f) {
  // A count below 1 becomes 1, so a zero or negative setting still leaves one turn instead of
  // none.
  const auto turns = [](int64_t n) { return static_cast<size_t>(std::max<int64_t>(n, 1)); };
  // Divides by a million, from nanoseconds to milliseconds, with a floor of 1: 2'500'000 gives 2
  // ms, and 400'000 would round to 0 but gives 1.
  const auto ms = [](config::Duration d) {
    return std::chrono::milliseconds(std::max<config::Duration>(d / 1'000'000, 1));
  };
  middleware::ShareLimits limits;
  limits.per_store = {turns(f.searches_per_store), turns(f.reports_per_store),
                      turns(f.exports_per_store), turns(f.imports_per_store),
                      turns(f.renders_per_store)};
  limits.exports_per_address = turns(f.exports_per_address);
  limits.max_wait = ms(f.queue_wait);
  limits.search_time = ms(f.search_timeout);
  limits.report_time = ms(f.report_timeout);
  return limits;
}

}  // namespace

Result<Assembly> SetupRouter(const platform::Parts& parts, middleware::Middleware& mw,
                             std::shared_ptr<redis::Client> redis) {
  logger::Logger& log = parts.log;
  const config::Config& cfg = parts.cfg;
  auto proxies = http::TrustedProxies::Parse(cfg.app.trusted_proxies);
  if (!proxies)
    return FailWrap("[app] trusted_proxies", proxies.error());
  // One parsed list serves the request log, the limiters and the store shares, so they agree on
  // which proxies to believe about a client's address.
  auto trusted = std::make_shared<const http::TrustedProxies>(std::move(*proxies));

  // Zero and 86400 are both accepted; anything outside stops the set-up before a router exists.
  if (cfg.app.cors_max_age < 0 || cfg.app.cors_max_age > 86400) {
    return Fail("[app] cors_max_age: must be 0-86400 seconds, not " +
                std::to_string(cfg.app.cors_max_age));
  }
  auto cors = middleware::CorsOptions::Parse(cfg.app.cors_origins, cfg.app.cors_max_age);
  if (!cors)
    return FailWrap("[app] cors_origins", cors.error());

  // Any environment but the exact word "production" turns debug mode on, a misspelt one included.
  const bool debug_mode = cfg.app.env != "production";
  auto router = std::make_unique<http::Router>(debug_mode);
  router->Use(middleware::Recovery(debug_mode));
  router->Use(middleware::CORSMiddleware(std::move(*cors)));
  router->Use(middleware::RequestLogger(log, trusted));
  std::shared_ptr<middleware::SharedWindow> shared;
  std::shared_ptr<middleware::RateLimiter> limiter;
  // The client is moved into the shared window here, so redis is empty from this point on. Without
  // a client, shared stays null and the account limits below receive that null.
  if (redis) {
    shared = std::make_shared<middleware::SharedWindow>(std::move(redis), cfg.redis.key_prefix);
    limiter = std::make_shared<middleware::RateLimiter>(trusted, shared, log);
  } else {
    limiter = std::make_shared<middleware::RateLimiter>(trusted);
  }
  const auto& rl = cfg.rate_limit;
  // A negative setting is raised to 0 before the cast; otherwise it would wrap to a huge unsigned
  // limit.
  limiter->SetLimit(static_cast<size_t>(std::max<int64_t>(rl.requests_per_minute, 0)));
  const auto ms = [](config::Duration d) {
    return std::chrono::milliseconds(std::max<config::Duration>(d / 1'000'000, 1));
  };
  auto accounts = std::make_shared<middleware::AccountLimits>(
      middleware::AccountLimitOptions{.store_per_minute = rl.store_requests_per_minute,
                                      .store_burst = std::max<int64_t>(rl.store_burst, 1),
                                      .member_per_minute = rl.member_requests_per_minute,
                                      .member_burst = std::max<int64_t>(rl.member_burst, 1),
                                      .auth_per_minute = rl.auth_requests_per_minute,
                                      .failed_logins = rl.failed_logins,
                                      .failed_login_window = ms(rl.failed_login_window),
                                      .login_lock = ms(rl.login_lock)},
      limiter, trusted, shared);

  // The anonymous routes are limited per client address before anything else; the signed-in
  // ones per store, once the token check has named it.
  const http::HandlersChain anonymous{limiter->Handler(), accounts->AccountRoutes()};
  auto api = router->Group("/api/v1", anonymous);
  // At least one write slot per store, since with none a change could never take its turn.
  auto store_writes = std::make_shared<context::KeyedSlots>(
      static_cast<size_t>(std::max<int64_t>(cfg.database.max_writes_per_store, 1)));
  Assembly out;
  out.doc = std::make_unique<ApiDoc>();
  ApiDoc& doc = *out.doc;
  // The first lambda keeps mw by reference, so the middleware must outlive the router; the account
  // limits are held by shared pointer and live as long as the routes.
  auto signed_in =
      std::make_shared<const platform::SignedInRoutes::Shared>(platform::SignedInRoutes::Shared{
          .authenticate = [&mw](http::Ctx& c) { return mw.Authenticate(c); },
          .store_writes = std::move(store_writes),
          .limit = [accounts](http::Ctx& c,
                              const platform::Principal& p) { return accounts->Signed(c, p); }});
  // The signed-in group hangs from /api/v1 without the anonymous chain: its requests are counted
  // by the limit set above, after the token check.
  out.app = std::make_unique<platform::App>(
      parts, Routes{router->Root().Group("", anonymous), api,
                    platform::SignedInRoutes(router->Group("/api/v1"), signed_in), doc,
                    std::make_shared<middleware::StoreShares>(ShareLimitsOf(cfg.fairness), trusted),
                    trusted});
  platform::App& app = *out.app;
  for (const platform::Slice& slice : platform::Slices())
    slice.attach(app);
  // Answers kept for Idempotency-Key repeats expire after a day, swept hourly.
  auto keys = parts.Use<service::IdempotencyService>();
  app.Every(std::chrono::hours(1), "Failed to sweep idempotency keys",
            [keys](const context::Context& ctx) { return keys->Sweep(ctx); });
  // Read only after every slice has attached, because the permissions are recorded as routes are
  // registered; earlier, the document would miss them.
  Routes& routes = app.routes;
  for (const auto& [name, needs] : routes.signed_in.Declared())
    doc.Allow(name, needs);
  // Takes the router and the log as plain pointers, so both must outlive the metrics router.
  auto metrics = MetricsRouter(cfg.app.metrics_allow, {.router = router.get(),
                                                       .limiter = limiter,
                                                       .pool = parts.pool,
                                                       .orders_created = parts.orders_created,
                                                       .log = &log});
  if (!metrics)
    return Fail(metrics.error());
  out.metrics = std::move(*metrics);

  // The reference routes must exist before the document is built from the route list, yet they
  // serve that document. They therefore get a shared string that is empty now and filled once the
  // build succeeds.
  auto document = std::make_shared<std::string>();
  RegisterApiReference(routes, document);
  auto built = doc.Build(router->Routes());
  if (!built)
    return Fail(built.error());
  *document = std::move(*built);
  // Moving the unique_ptr leaves the router at the same address, so the pointer given to the
  // metrics router still holds.
  out.router = std::move(router);
  return out;
}

}  // namespace handler
