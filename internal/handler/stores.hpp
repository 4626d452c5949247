#pragma once

#include "internal/handler/handler.hpp"

namespace handler {

// Stores: the set-up of the one store and its settings.
class StoresHandler : public Area {
 public:
  using Area::Area;

  void Register(Routes& r);

  Task<void> SetupStore(http::Ctx& c, const Principal& p);
  Task<void> GetSettings(http::Ctx& c, const Principal& p);
  Task<void> UpdateSettings(http::Ctx& c, const Principal& p);
  Task<void> UpdateCurrency(http::Ctx& c, const Principal& p);

 private:
  // The caller's settings a conditional change names, their store locked.
  Current CurrentSettings();
};

}  // namespace handler
