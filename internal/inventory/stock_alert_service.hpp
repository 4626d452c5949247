#pragma once

#include <string>

#include "config/config.hpp"
#include "internal/inventory/stock_alert_repository.hpp"
#include "internal/platform/parts.hpp"
#include "pkg/pg/transact.hpp"

namespace service {

using context::Context;

// Low-stock alerts: the open ones of a store, and the owner told by mail of each that opens.
class StockAlertService {
 public:
  explicit StockAlertService(const platform::Parts& parts)
      : pool_(parts.pool), alerts_(parts.db), log_(parts.log), mail_(parts.cfg.mail) {}

  Task<Result<ports::Page<domain::StockAlert>>> ListOpen(const Context& ctx,
                                                         const std::string& store_id,
                                                         const ports::PaginationParams& params);
  // Tells the owners of alerts opened since the last call: one message per alert through the
  // outbox when mail is set up, at most one per product per hour. Returns how many alerts it
  // handled; a message written before a failure may be written again by the next call, never
  // lost.
  Task<Result<int64_t>> NotifyOpened(const Context& ctx);

 private:
  std::shared_ptr<pg::Pool> pool_;
  repository::StockAlertRepository alerts_;
  logger::Logger& log_;
  config::MailConfig mail_;
};

}  // namespace service
