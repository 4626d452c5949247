/*
 * Answers the health probe with a fixed status, the current time and a version. No service or
 * database is asked, so an answer proves only that the process can handle requests.
 */
#include "internal/platform/health.hpp"
#include "pkg/json/writer.hpp"
#include "pkg/timeutil/timeutil.hpp"

namespace handler {

Task<void> HealthHandler::HealthCheck(http::Ctx& c) {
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

void HealthHandler::Register(Routes& r) {
  r.root.GET("/health", "HealthCheck", Bind(*this, &HealthHandler::HealthCheck));
  // This schema is written by hand beside HealthCheck, so a member added to the JSON there must be
  // added here too.
  r.doc.Describe("HealthCheck",
                 Operation("Tell that the process serves")
                     .Tag("Service")
                     .Public()
                     .AnswerRaw(200, "Serving (the database is not consulted).", "application/json",
                                ObjectOf({{"status", record::Typed("string")},
                                          {"timestamp", record::Typed("string", "date-time")},
                                          {"version", record::Typed("string")}})));
}

}  // namespace handler

namespace health {

void Attach(platform::App& app) {
  // The route keeps a reference to the handler, so App has to own it; a local object would be gone
  // before the first request.
  app.Keep<handler::HealthHandler>(app.parts).Register(app.routes);
}

}  // namespace health
