#pragma once

#include "internal/platform/area.hpp"

namespace handler {

// GET /health: the service answers without touching the database.
class HealthHandler : public Area {
 public:
  using Area::Area;

  void Register(Routes& r);

  // GET /health: {"status":"healthy","timestamp":<UTC, RFC 3339>,"version":"1.0.0"}, no envelope.
  Task<void> HealthCheck(http::Ctx& c);
};

}  // namespace handler
