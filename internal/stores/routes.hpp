#pragma once

#include "internal/platform/area.hpp"
#include "internal/stores/store_service.hpp"

namespace handler {

// Stores: the set-up of the one store and its settings.
class StoresHandler : public Area {
 public:
  explicit StoresHandler(const platform::Parts& parts)
      : Area(parts),
        settings_service_(parts.Use<service::SettingsService>()),
        store_service_(parts.Use<service::StoreService>()) {}

  void Register(Routes& r);

  Task<void> GetSettings(http::Ctx& c, const Principal& p);
  Task<void> UpdateSettings(http::Ctx& c, const Principal& p);
  Task<void> UpdateCurrency(http::Ctx& c, const Principal& p);

 private:
  // The caller's settings a conditional change names, their store locked.
  Current CurrentSettings();
  std::shared_ptr<service::SettingsService> settings_service_;
  std::shared_ptr<service::StoreService> store_service_;
};

}  // namespace handler
