#pragma once

#include <memory>

#include "config/config.hpp"
#include "internal/core/ports/services.hpp"
#include "internal/pkg/storage/cloudinary.hpp"
#include "internal/repository/repository.hpp"
#include "pkg/logger/logger.hpp"

namespace service {

// The one Repository, shared by every service.
struct RepoContainer {
  std::shared_ptr<repository::Repository> Repo;
};

// Every service, built once at start; the handlers reach them only through here.
class StockService;
class InvoiceService;

struct ServiceContainer {
  std::shared_ptr<ports::UserService> UserService;
  std::shared_ptr<ports::StoreService> StoreService;
  std::shared_ptr<ports::ProductService> ProductService;
  std::shared_ptr<ports::OrderService> OrderService;
  std::shared_ptr<ports::InventoryService> InventoryService;
  std::shared_ptr<service::StockService> StockService;
  std::shared_ptr<service::InvoiceService> InvoiceService;
  std::shared_ptr<ports::AnalyticsService> AnalyticsService;
  std::shared_ptr<ports::SettingsService> SettingsService;
};

// Builds every service in order; it cannot fail. Services arrive with their endpoint areas: a
// slot stays empty until its area is built, and no route reaches an empty slot.
std::shared_ptr<ServiceContainer> NewService(RepoContainer repos, logger::Logger& log,
                                             std::shared_ptr<storage::CloudinaryService> media,
                                             std::string tokenKey, const config::Config& cfg);

}  // namespace service
