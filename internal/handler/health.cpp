/*
 * Answers the health route from fixed text and the current time without calling any service, so a
 * healthy status shows that the process answers requests, not that the database is reachable.
 */
#include "internal/handler/handler.hpp"
#include "pkg/json/writer.hpp"
#include "pkg/timeutil/timeutil.hpp"

namespace handler {

Task<void> Handler::HealthCheck(http::Ctx& c) {
  json::Writer w;
  w.BeginObject()
      .Key("status")
      .String("healthy")
      .Key("timestamp")
      .String(timeutil::RFC3339Nano(timeutil::Now(), true))
      .Key("version")
      .String("1.0.0")
      .EndObject();
  c.Write(200, "application/json; charset=utf-8", w.Take());
  co_return;
}

void Handler::RegisterHealth(Routes& r) {
  r.root.GET("/health", "HealthCheck", Bind(*this, &Handler::HealthCheck));
}

}  // namespace handler
