/*
 * Gathers one handler object per endpoint area and builds them all from the same service container
 * and logger. Constructing a Handlers comes first; Register then passes the same Routes to each
 * area in turn. A new area needs a member, an initialiser and a line in Register, or its routes
 * are not hung.
 */
#pragma once

#include <cstdint>
#include <memory>

#include "internal/handler/accounts.hpp"
#include "internal/handler/analytics.hpp"
#include "internal/handler/catalogue.hpp"
#include "internal/handler/health.hpp"
#include "internal/handler/invoices.hpp"
#include "internal/handler/media.hpp"
#include "internal/handler/orders.hpp"
#include "internal/handler/reports.hpp"
#include "internal/handler/stock_alerts.hpp"
#include "internal/handler/stock_movements.hpp"
#include "internal/handler/stores.hpp"

namespace handler {

// Every area's handlers, built once; each area hangs its own routes.
struct Handlers {
  // The container pointer is taken by const reference because it is handed to every area, whereas
  // upload_path is moved, since media alone uses it. The limit on image size goes only to the
  // catalogue.
  Handlers(const std::shared_ptr<service::ServiceContainer>& svc, logger::Logger& log,
           int64_t max_image_bytes, std::string upload_path)
      : services(svc),
        health(svc, log),
        accounts(svc, log),
        stores(svc, log),
        catalogue(svc, log, max_image_bytes),
        stock_movements(svc, log),
        stock_alerts(svc, log),
        orders(svc, log),
        invoices(svc, log),
        analytics(svc, log),
        reports(svc, log),
        media(svc, log, std::move(upload_path)) {}

  void Register(Routes& r) {
    health.Register(r);
    accounts.Register(r);
    stores.Register(r);
    catalogue.Register(r);
    stock_movements.Register(r);
    stock_alerts.Register(r);
    orders.Register(r);
    invoices.Register(r);
    analytics.Register(r);
    reports.Register(r);
    media.Register(r);
  }

  // Read by the routes the router hangs itself (/metrics).
  std::shared_ptr<const service::ServiceContainer> services;
  // Members are constructed in the order declared here, whatever the order of the initialiser
  // list, so keep the two alike.
  HealthHandler health;
  AccountsHandler accounts;
  StoresHandler stores;
  CatalogueHandler catalogue;
  StockMovementsHandler stock_movements;
  StockAlertsHandler stock_alerts;
  OrdersHandler orders;
  InvoicesHandler invoices;
  AnalyticsHandler analytics;
  ReportsHandler reports;
  MediaHandler media;
};

}  // namespace handler
