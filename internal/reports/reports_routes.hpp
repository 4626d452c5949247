#pragma once

#include "internal/platform/area.hpp"
#include "internal/reports/report_service.hpp"

namespace handler {

// Sales and product reports over a period of the store's own days.
class ReportsHandler : public Area {
 public:
  explicit ReportsHandler(const platform::Parts& parts)
      : Area(parts), report_service_(parts.Use<service::ReportService>()) {}
  void Register(Routes& r);
  Task<void> SalesReport(http::Ctx& c, const Principal& p);
  Task<void> ProductReport(http::Ctx& c, const Principal& p);

 private:
  std::shared_ptr<service::ReportService> report_service_;
};

}  // namespace handler
