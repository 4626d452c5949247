#pragma once

#include <functional>
#include <memory>

#include "config/config.hpp"
#include "internal/core/ports/services.hpp"
#include "internal/repository/repository.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/pg/pool.hpp"

namespace service {

// The one Repository, shared by every service.
struct RepoContainer {
  std::shared_ptr<repository::Repository> repo;
};

// Every service, built once at start; the handlers reach them only through here.
class StockService;
class InvoiceService;
class StockMovementService;
class IdempotencyService;
class PreconditionService;
class StockAlertService;
class ReportService;
class MediaService;

struct ServiceContainer {
  std::shared_ptr<ports::UserService> user_service;
  std::shared_ptr<ports::StoreService> store_service;
  std::shared_ptr<ports::ProductService> product_service;
  std::shared_ptr<ports::OrderService> order_service;
  std::shared_ptr<ports::InventoryService> inventory_service;
  std::shared_ptr<service::StockService> stock_service;
  std::shared_ptr<service::InvoiceService> invoice_service;
  std::shared_ptr<ports::AnalyticsService> analytics_service;
  std::shared_ptr<ports::SettingsService> settings_service;
  std::shared_ptr<service::StockMovementService> stock_movement_service;
  std::shared_ptr<service::IdempotencyService> idempotency_service;
  std::shared_ptr<service::PreconditionService> precondition_service;
  std::shared_ptr<service::StockAlertService> stock_alert_service;
  std::shared_ptr<service::ReportService> report_service;
  std::shared_ptr<service::MediaService> media_service;

  // What /metrics reads of the layers below: the orders created (counted once committed) and
  // the database pool's figures.
  std::shared_ptr<metrics::Counter> orders_created;
  std::function<pg::Pool::Stats()> pool_stats;
};

// Builds every service in order; it cannot fail. Services arrive with their endpoint areas: a
// slot stays empty until its area is built, and no route reaches an empty slot.
std::shared_ptr<ServiceContainer> NewService(const RepoContainer& repos, logger::Logger& log,
                                             std::string token_key, const config::Config& cfg);

}  // namespace service
