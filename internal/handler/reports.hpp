#pragma once

#include "internal/handler/handler.hpp"

namespace handler {

// Sales and product reports over a period of the store's own days.
class ReportsHandler : public Area {
 public:
  using Area::Area;
  void Register(Routes& r);
  Task<void> SalesReport(http::Ctx& c, const Principal& p);
  Task<void> ProductReport(http::Ctx& c, const Principal& p);
};

}  // namespace handler
