#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/domain/models.hpp"
#include "internal/core/ports/requests.hpp"
#include "internal/core/ports/responses.hpp"
#include "pkg/context/context.hpp"
#include "pkg/context/task.hpp"
#include "pkg/errors/error.hpp"

// The service contracts that the handlers call. Every operation takes the request's context
// first; identifiers travel as text.
namespace ports {

using context::Context;

template <class T>
struct Page {
  std::vector<T> items;
  int64_t total = 0;
};

class UserService {
 public:
  virtual ~UserService() = default;
  virtual Task<Result<domain::User>> Register(const Context& ctx, const RegisterRequest& req) = 0;
  virtual Task<Result<LoginResponse>> Login(const Context& ctx, const LoginRequest& req) = 0;
  virtual Task<Result<LoginResponse>> RefreshToken(const Context& ctx,
                                                   const std::string& refresh_token) = 0;
  virtual Task<Result<>> ForgotPassword(const Context& ctx, const std::string& email) = 0;
  virtual Task<Result<>> ResetPassword(const Context& ctx, const std::string& token,
                                       const std::string& new_password) = 0;
  virtual Task<Result<domain::User>> GetProfile(const Context& ctx, const std::string& user_id) = 0;
  virtual Task<Result<>> UpdateProfile(const Context& ctx, const std::string& user_id,
                                       const UpdateProfileRequest& req) = 0;
  virtual Task<Result<>> ChangePassword(const Context& ctx, const std::string& user_id,
                                        const ChangePasswordRequest& req) = 0;
  // Whether an access token issued at that token generation for that store (empty: none) still
  // speaks for the user: the account exists, is active, is not deleted, its generation has not
  // moved on since, and the user is a member of the store; with the user's role there. A
  // membership found may be up to [jwt] account_check_seconds old; one missing is read again.
  struct Admission {
    bool current = false;
    std::optional<platform::Role> role;
  };
  virtual Task<Result<Admission>> TokenCurrent(const Context& ctx, const std::string& user_id,
                                               const std::string& store_id, int64_t generation) = 0;
  // Removes the refresh tokens expired for more than a day.
  virtual Task<Result<>> SweepRefreshTokens(const Context& ctx) = 0;
};

class StoreService {
 public:
  virtual ~StoreService() = default;
  virtual Task<Result<domain::Store>> SetupStore(const Context& ctx, const std::string& user_id,
                                                 const SetupStoreRequest& req) = 0;
  // The currency of the caller's store.
  virtual Task<Result<>> UpdateCurrency(const Context& ctx, platform::Principal caller,
                                        const std::string& currency) = 0;
};

class SettingsService {
 public:
  virtual ~SettingsService() = default;
  // The caller's store's settings (defaults without a store) and the caller's own.
  virtual Task<Result<SettingsResponse>> GetSettings(const Context& ctx,
                                                     platform::Principal caller) = 0;
  // The settings, with the store's row locked until the request's transaction ends.
  virtual Task<Result<SettingsResponse>> GetSettingsForUpdate(const Context& ctx,
                                                              platform::Principal caller) = 0;
  virtual Task<Result<>> UpdateSettings(const Context& ctx, platform::Principal caller,
                                        const UpdateSettingsRequest& req) = 0;
};

class ProductService {
 public:
  virtual ~ProductService() = default;
  virtual Task<Result<domain::Product>> CreateProduct(const Context& ctx,
                                                      const std::string& store_id,
                                                      const CreateProductRequest& req) = 0;
  virtual Task<Result<>> DeleteProduct(const Context& ctx, const std::string& store_id,
                                       const std::string& product_id) = 0;
  virtual Task<Result<std::vector<domain::Product>>> GetLowStockProducts(
      const Context& ctx, const std::string& store_id) = 0;
  virtual Task<Result<domain::Product>> GetProduct(const Context& ctx, const std::string& store_id,
                                                   const std::string& product_id) = 0;
  // The product, its row locked until the request's transaction ends.
  virtual Task<Result<domain::Product>> GetProductForUpdate(const Context& ctx,
                                                            const std::string& store_id,
                                                            const std::string& product_id) = 0;
  virtual Task<Result<Page<domain::Product>>> ListProducts(const Context& ctx,
                                                           const std::string& store_id,
                                                           const PaginationParams& params) = 0;
  // Up to limit of the products the list with params' search shows, newest first, after the
  // given one (none: from the newest): a page of an export.
  virtual Task<Result<std::vector<domain::Product>>> ExportProducts(const Context& ctx,
                                                                    const std::string& store_id,
                                                                    const PaginationParams& params,
                                                                    const domain::Product* after,
                                                                    int64_t limit) = 0;
  virtual Task<Result<>> UpdateProduct(const Context& ctx, const std::string& store_id,
                                       const std::string& product_id,
                                       const UpdateProductRequest& req) = 0;
  // Creates and updates products from a CSV text with the product export's header (see
  // ImportReport and ImportOptions).
  virtual Task<Result<ImportReport>> ImportProducts(const Context& ctx, const std::string& store_id,
                                                    std::string csv_text,
                                                    ImportOptions options) = 0;
  virtual Task<Result<std::string>> UploadProductImage(const Context& ctx,
                                                       const std::string& store_id,
                                                       const std::string& product_id,
                                                       const std::string& image,
                                                       const std::string& content_type) = 0;
};

class InventoryService {
 public:
  virtual ~InventoryService() = default;
  virtual Task<Result<Page<domain::Product>>> GetInventory(const Context& ctx,
                                                           const std::string& store_id,
                                                           const PaginationParams& params) = 0;
  virtual Task<Result<std::vector<domain::Product>>> GetLowStockProducts(
      const Context& ctx, const std::string& store_id) = 0;
  // Sets or adjusts the stock of the store's product and records the movement.
  virtual Task<Result<>> UpdateStock(const Context& ctx, const std::string& store_id,
                                     const std::string& product_id,
                                     const UpdateStockRequest& req) = 0;
};

class OrderService {
 public:
  virtual ~OrderService() = default;
  virtual Task<Result<>> CancelOrder(const Context& ctx, const std::string& store_id,
                                     const std::string& order_id) = 0;
  virtual Task<Result<domain::Order>> CreateOrder(const Context& ctx, const std::string& store_id,
                                                  const CreateOrderRequest& req) = 0;
  virtual Task<Result<domain::Order>> GetOrder(const Context& ctx, const std::string& store_id,
                                               const std::string& order_id) = 0;
  // The order, its row locked until the request's transaction ends.
  virtual Task<Result<domain::Order>> GetOrderForUpdate(const Context& ctx,
                                                        const std::string& store_id,
                                                        const std::string& order_id) = 0;
  virtual Task<Result<Page<domain::Order>>> ListOrders(const Context& ctx,
                                                       const std::string& store_id,
                                                       const PaginationParams& params,
                                                       const std::string& status,
                                                       const std::string& payment_status) = 0;
  // Up to limit of the orders the list with these filters shows, newest first, after the given
  // one (none: from the newest), without their lines: a page of an export.
  virtual Task<Result<std::vector<domain::Order>>> ExportOrders(
      const Context& ctx, const std::string& store_id, const std::string& status,
      const std::string& payment_status, const domain::Order* after, int64_t limit) = 0;
  virtual Task<Result<>> UpdateOrderStatus(const Context& ctx, const std::string& store_id,
                                           const std::string& order_id,
                                           const domain::OrderStatus& status) = 0;
  virtual Task<Result<>> UpdatePaymentStatus(const Context& ctx, const std::string& store_id,
                                             const std::string& order_id,
                                             const domain::PaymentStatus& status) = 0;
};

class AnalyticsService {
 public:
  virtual ~AnalyticsService() = default;
  virtual Task<Result<DashboardMetrics>> GetDashboardMetrics(const Context& ctx,
                                                             const std::string& store_id) = 0;
  virtual Task<Result<InventoryAnalytics>> GetInventoryAnalytics(const Context& ctx,
                                                                 const std::string& store_id) = 0;
  virtual Task<Result<SalesChart>> GetSalesAnalytics(const Context& ctx,
                                                     const std::string& store_id,
                                                     const std::string& period) = 0;
};

}  // namespace ports
