/*
 * Assembles the HTTP route table, tying URL patterns to operations of one handler object.
 * SetupRouter first parses the proxy list, the one step that can fail here, then adds the
 * router-wide middleware, the public routes and finally the /api/v1 tree. Inside that tree the
 * /auth routes stay open, while the rest hang from a group that carries the authentication
 * middleware. Bind adapts each operation to the router's function type.
 */
#include "cmd/api/router.hpp"

#include "pkg/http/static.hpp"

namespace {

// Binds a handler operation as a route handler.
http::HandlerFunc Bind(handler::Handler& h, Task<void> (handler::Handler::*op)(http::Ctx&)) {
  // The lambda keeps a reference to h, not a copy, so the handler has to outlive the router that
  // stores these functions.
  return [&h, op](http::Ctx& c) { return (h.*op)(c); };
}

}  // namespace

Result<std::unique_ptr<http::Router>> SetupRouter(handler::Handler& h, middleware::Middleware& mw,
                                                  logger::Logger& log, const config::Config& cfg) {
  auto proxies = http::TrustedProxies::Parse(cfg.app.trusted_proxies);
  if (!proxies)
    return Fail(proxies.error());
  // One parsed list is shared by the request logger and the rate limiter, so both work from the
  // same set of trusted proxies.
  auto trusted = std::make_shared<const http::TrustedProxies>(std::move(*proxies));

  // The comparison is exact: "Production" or an empty env also turns debug mode on.
  const bool debug_mode = cfg.app.env != "production";
  auto router = std::make_unique<http::Router>(debug_mode);
  router->Use(middleware::Recovery(debug_mode));
  router->Use(middleware::CORSMiddleware());
  router->Use(middleware::RequestLogger(log, trusted));
  router->Use(std::make_shared<middleware::RateLimiter>(trusted)->Handler());

  router->Root().GET("/health", "HealthCheck", Bind(h, &handler::Handler::HealthCheck));
  auto uploads = router->Group("/uploads");
  // GET and HEAD are registered separately on the same directory. They sit outside /api/v1 and do
  // not carry AuthMiddleware.
  uploads.GET("/*filepath", "static", http::StaticFiles(cfg.upload.upload_path));
  uploads.HEAD("/*filepath", "static", http::StaticFiles(cfg.upload.upload_path));

  using H = handler::Handler;
  auto api = router->Group("/api/v1");
  auto auth = api.Group("/auth");
  auth.POST("/signup", "SignUp", Bind(h, &H::SignUp));
  auth.POST("/login", "Login", Bind(h, &H::Login));
  auth.POST("/refresh", "RefreshToken", Bind(h, &H::RefreshToken));
  auth.POST("/forgot-password", "ForgotPassword", Bind(h, &H::ForgotPassword));
  auth.POST("/reset-password", "ResetPassword", Bind(h, &H::ResetPassword));

  // The empty prefix leaves paths at /api/v1/... and adds just the middleware. A new route that
  // needs a signed-in user belongs on this group or one derived from it; placed on api directly it
  // would miss the check.
  auto protected_routes = api.Group("", {mw.AuthMiddleware()});
  protected_routes.POST("/setup/store", "SetupStore", Bind(h, &H::SetupStore));
  protected_routes.GET("/dashboard", "GetDashboard", Bind(h, &H::GetDashboard));
  protected_routes.GET("/analytics/sales", "GetSalesAnalytics", Bind(h, &H::GetSalesAnalytics));
  protected_routes.GET("/analytics/inventory", "GetInventoryAnalytics",
                       Bind(h, &H::GetInventoryAnalytics));
  auto products = protected_routes.Group("/products");
  products.GET("", "ListProducts", Bind(h, &H::ListProducts));
  products.POST("", "CreateProduct", Bind(h, &H::CreateProduct));
  products.GET("/:id", "GetProduct", Bind(h, &H::GetProduct));
  products.PUT("/:id", "UpdateProduct", Bind(h, &H::UpdateProduct));
  products.DELETE("/:id", "DeleteProduct", Bind(h, &H::DeleteProduct));
  // GET /api/v1/products/low-stock also fits the /:id pattern registered above, so this route
  // relies on the router preferring a fixed segment to a parameter.
  products.GET("/low-stock", "GetLowStockProducts", Bind(h, &H::GetLowStockProducts));
  products.POST("/:id/image", "UploadProductImage", Bind(h, &H::UploadProductImage));
  auto settings = protected_routes.Group("/settings");
  settings.GET("", "GetSettings", Bind(h, &H::GetSettings));
  settings.PUT("", "UpdateSettings", Bind(h, &H::UpdateSettings));
  settings.POST("/currency", "UpdateCurrency", Bind(h, &H::UpdateCurrency));
  auto orders = protected_routes.Group("/orders");
  orders.GET("", "ListOrders", Bind(h, &H::ListOrders));
  orders.POST("", "CreateOrder", Bind(h, &H::CreateOrder));
  orders.GET("/:id", "GetOrder", Bind(h, &H::GetOrder));
  orders.PATCH("/:id/status", "UpdateOrderStatus", Bind(h, &H::UpdateOrderStatus));
  orders.PATCH("/:id/payment", "UpdatePaymentStatus", Bind(h, &H::UpdatePaymentStatus));
  orders.DELETE("/:id", "CancelOrder", Bind(h, &H::CancelOrder));
  protected_routes.GET("/inventory", "GetInventory", Bind(h, &H::GetInventory));
  protected_routes.PATCH("/inventory/:productId", "UpdateStock", Bind(h, &H::UpdateStock));
  protected_routes.GET("/profile", "GetProfile", Bind(h, &H::GetProfile));
  protected_routes.PUT("/profile", "UpdateProfile", Bind(h, &H::UpdateProfile));
  protected_routes.POST("/change-password", "ChangePassword", Bind(h, &H::ChangePassword));
  return router;
}
