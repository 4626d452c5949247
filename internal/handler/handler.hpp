#pragma once

#include <memory>

#include "internal/service/container.hpp"
#include "pkg/http/context.hpp"
#include "pkg/logger/logger.hpp"

namespace handler {

// The HTTP handlers of every endpoint area; one Handler serves all requests and keeps no
// per-request state.
class Handler {
 public:
  Handler(std::shared_ptr<service::ServiceContainer> svc, logger::Logger& log)
      : svc_(std::move(svc)), log_(log) {}

  // GET /health: {"status":"healthy","timestamp":<UTC, RFC 3339>,"version":"1.0.0"}, no envelope.
  Task<void> HealthCheck(http::Ctx& c);

 private:
  std::shared_ptr<service::ServiceContainer> svc_;
  logger::Logger& log_;
};

}  // namespace handler
