#pragma once

// The service contracts that the handlers call. Each area declares its contract here as it is
// built; until then the contract is only named.
namespace ports {

class UserService {
 public:
  virtual ~UserService() = default;
};
class StoreService {
 public:
  virtual ~StoreService() = default;
};
class ProductService {
 public:
  virtual ~ProductService() = default;
};
class OrderService {
 public:
  virtual ~OrderService() = default;
};
class InventoryService {
 public:
  virtual ~InventoryService() = default;
};
class AnalyticsService {
 public:
  virtual ~AnalyticsService() = default;
};
class SettingsService {
 public:
  virtual ~SettingsService() = default;
};

}  // namespace ports
