#pragma once

#include <memory>

#include "internal/core/ports/responses.hpp"
#include "internal/service/container.hpp"
#include "pkg/http/context.hpp"
#include "pkg/http/router.hpp"
#include "pkg/json/writer.hpp"
#include "pkg/logger/logger.hpp"

namespace handler {

// Where an area hangs its routes: the server's root, the public /api/v1 group and the /api/v1
// group behind the token check.
struct Routes {
  http::RouterGroup root, api, signed_in;
};

// The HTTP handlers of every endpoint area; one Handler serves all requests and keeps no
// per-request state.
class Handler {
 public:
  // maxImageBytes: the largest image upload accepted (the upload section's max_file_size).
  Handler(std::shared_ptr<service::ServiceContainer> svc, logger::Logger& log,
          int64_t max_image_bytes = 10485760)
      : svc_(std::move(svc)), log_(log), max_image_bytes_(max_image_bytes) {}

  // Each area registers its own routes, next to its handlers.
  void RegisterHealth(Routes& r);
  void RegisterAccounts(Routes& r);
  void RegisterStores(Routes& r);
  void RegisterCatalogue(Routes& r);
  void RegisterOrders(Routes& r);
  void RegisterAnalytics(Routes& r);
  void RegisterAll(Routes& r) {
    RegisterHealth(r);
    RegisterAccounts(r);
    RegisterStores(r);
    RegisterCatalogue(r);
    RegisterOrders(r);
    RegisterAnalytics(r);
  }

  // GET /health: {"status":"healthy","timestamp":<UTC, RFC 3339>,"version":"1.0.0"}, no envelope.
  Task<void> HealthCheck(http::Ctx& c);

  // Accounts.
  Task<void> SignUp(http::Ctx& c);
  Task<void> Login(http::Ctx& c);
  Task<void> RefreshToken(http::Ctx& c);
  Task<void> ForgotPassword(http::Ctx& c);
  Task<void> ResetPassword(http::Ctx& c);
  Task<void> GetProfile(http::Ctx& c);
  Task<void> UpdateProfile(http::Ctx& c);
  Task<void> ChangePassword(http::Ctx& c);

  // Products and inventory.
  Task<void> ListProducts(http::Ctx& c);
  Task<void> CreateProduct(http::Ctx& c);
  Task<void> GetProduct(http::Ctx& c);
  Task<void> UpdateProduct(http::Ctx& c);
  Task<void> DeleteProduct(http::Ctx& c);
  Task<void> GetLowStockProducts(http::Ctx& c);
  Task<void> UploadProductImage(http::Ctx& c);
  Task<void> GetInventory(http::Ctx& c);
  Task<void> UpdateStock(http::Ctx& c);

  // Dashboard and analytics.
  Task<void> GetDashboard(http::Ctx& c);
  Task<void> GetSalesAnalytics(http::Ctx& c);
  Task<void> GetInventoryAnalytics(http::Ctx& c);

  // Orders.
  Task<void> ListOrders(http::Ctx& c);
  Task<void> CreateOrder(http::Ctx& c);
  Task<void> GetOrder(http::Ctx& c);
  Task<void> UpdateOrderStatus(http::Ctx& c);
  Task<void> UpdatePaymentStatus(http::Ctx& c);
  Task<void> CancelOrder(http::Ctx& c);

  // Store and settings.
  Task<void> SetupStore(http::Ctx& c);
  Task<void> GetSettings(http::Ctx& c);
  Task<void> UpdateSettings(http::Ctx& c);
  Task<void> UpdateCurrency(http::Ctx& c);

 private:
  // ListProducts and GetInventory: one algorithm, two services and texts.
  Task<void> ProductPage(http::Ctx& c, bool inventory);

  std::shared_ptr<service::ServiceContainer> svc_;
  logger::Logger& log_;
  int64_t max_image_bytes_;
};

// Binds a handler operation as a route handler.
inline http::HandlerFunc Bind(Handler& h, Task<void> (Handler::*op)(http::Ctx&)) {
  return [&h, op](http::Ctx& c) { return (h.*op)(c); };
}

// A text value set by the token check; empty when missing or not text.
std::string ContextText(const http::Ctx& c, const char* key);
// The paging parameters of a list request: effective page and size, or page 1 of 20 with no
// sort or search when the query does not bind.
ports::PaginationParams PagingFromQuery(std::string_view raw_query);
// {"data":[...],"total":..,"page":..,"page_size":..,"total_pages":..}
template <class T>
std::string PageJSON(const std::vector<T>& items, int64_t total, const ports::PaginationParams& p) {
  const ports::PaginatedResponse page{record::ToJSON(items), total, p.page, p.page_size,
                                      total / p.page_size + (total % p.page_size ? 1 : 0)};
  return record::ToJSON(page);
}
// A JSON array of records.
template <class T>
std::string ListJSON(const std::vector<T>& items) {
  return record::ToJSON(items);
}

// {"message":text}
std::string MessageJSON(std::string_view text);

}  // namespace handler
