#include "internal/service/container.hpp"

#include "internal/service/analytics_service.hpp"
#include "internal/service/order_service.hpp"
#include "internal/service/product_service.hpp"
#include "internal/service/store_service.hpp"
#include "internal/service/user_service.hpp"

namespace service {

std::shared_ptr<ServiceContainer> NewService(RepoContainer repos, logger::Logger& log,
                                             std::shared_ptr<storage::CloudinaryService> media,
                                             std::string tokenKey, const config::Config& cfg) {
  auto c = std::make_shared<ServiceContainer>();
  c->UserService = std::make_shared<userService>(repos, log, std::move(tokenKey), cfg.Mail);
  c->StoreService = std::make_shared<storeService>(repos, log);
  c->ProductService = std::make_shared<productService>(repos, log, cfg.Upload);
  c->InventoryService = std::make_shared<inventoryService>(repos, log);
  c->StockService = std::make_shared<StockService>(repos, log);
  c->InvoiceService = std::make_shared<InvoiceService>(repos, log, std::move(media));
  c->OrderService = std::make_shared<orderService>(repos, log, c->StockService, c->InvoiceService);
  c->AnalyticsService = std::make_shared<analyticsService>(repos, log);
  c->SettingsService = std::make_shared<settingsService>(repos, log);
  return c;
}

}  // namespace service
