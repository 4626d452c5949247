/*
 * Builds the services and joins them into one ServiceContainer. All of them share the Repository
 * held in repos. The order matters where one service is handed another: the order service receives
 * pointers that must already be filled.
 */
#include "internal/service/container.hpp"

#include <algorithm>

#include "internal/service/analytics_service.hpp"
#include "internal/service/idempotency_service.hpp"
#include "internal/service/media_service.hpp"
#include "internal/service/order_service.hpp"
#include "internal/service/precondition_service.hpp"
#include "internal/service/product_service.hpp"
#include "internal/service/report_service.hpp"
#include "internal/service/stock_alert_service.hpp"
#include "internal/service/stock_movement_service.hpp"
#include "internal/service/store_service.hpp"
#include "internal/service/user_service.hpp"

namespace service {

std::shared_ptr<ServiceContainer> NewService(const RepoContainer& repos, logger::Logger& log,
                                             std::string token_key, const config::Config& cfg) {
  auto c = std::make_shared<ServiceContainer>();
  // A negative check interval is raised to 0, so -30 becomes 0 seconds. token_key is moved away
  // here and must not be read further down.
  c->user_service = std::make_shared<UserService>(
      repos, log, std::move(token_key), cfg.mail,
      std::chrono::seconds(std::max<int64_t>(cfg.jwt.account_check_seconds, 0)));
  c->store_service = std::make_shared<StoreService>(repos, log);
  c->product_service = std::make_shared<ProductService>(repos, log, cfg.upload);
  c->inventory_service = std::make_shared<InventoryService>(repos, log);
  c->stock_service = std::make_shared<StockService>(repos, log);
  c->invoice_service = std::make_shared<InvoiceService>(repos, log, cfg.mail);
  c->orders_created = std::make_shared<metrics::Counter>();
  // The lambda holds its own shared_ptr, so the repository stays alive as long as the function
  // does, whatever happens to repos.
  c->pool_stats = [repo = repos.repo] { return repo->PoolStats(); };
  // Copies the stock, invoice and counter pointers as they are now; built any earlier, it would
  // receive null ones. The counter is the same object that the container exposes.
  c->order_service = std::make_shared<OrderService>(repos, log, c->stock_service,
                                                    c->invoice_service, c->orders_created);
  c->analytics_service = std::make_shared<AnalyticsService>(repos);
  c->report_service = std::make_shared<ReportService>(repos);
  c->settings_service = std::make_shared<SettingsService>(repos, log);
  c->stock_movement_service = std::make_shared<StockMovementService>(repos);
  // The service keeps a reference to log, so the logger must outlive the container.
  c->idempotency_service = std::make_shared<IdempotencyService>(repos, log);
  c->precondition_service = std::make_shared<PreconditionService>(repos);
  c->stock_alert_service = std::make_shared<StockAlertService>(repos, log, cfg.mail);
  c->media_service = std::make_shared<MediaService>(repos, log);
  return c;
}

}  // namespace service
