/*
 * Builds the JSON answers that handlers share and takes an area's common services out of the
 * process's parts. Both record writers tag the record's own JSON, so a tag from a change can be
 * sent back as the If-Match of the next one.
 */
#include "internal/platform/area.hpp"
#include "pkg/json/writer.hpp"
#include "pkg/response/response.hpp"

namespace handler {

Area::Area(const platform::Parts& parts)
    : log_(parts.log),
      zones_(parts.Use<service::StoreZones>()),
      idempotency_(parts.Use<service::IdempotencyService>()),
      preconditions_(parts.Use<service::PreconditionService>()) {}

std::string MessageJSON(std::string_view text) {
  json::Writer w;
  w.BeginObject().Key("message").String(text).EndObject();
  return w.Take();
}

void WriteTagged(http::Ctx& c, std::string_view record_json) {
  c.SetHeader("ETag", service::ETagOf(record_json));
  response::WriteSuccess(c, 200, record_json);
}

void WriteChanged(http::Ctx& c, std::string_view record_json, std::string_view message) {
  c.SetHeader("ETag", service::ETagOf(record_json));
  // {"message":..} and the record's members, in one object.
  std::string data = MessageJSON(message);
  // {"message":"ok"} and {"id":1} become {"message":"ok","id":1}. An empty record, {}, adds
  // nothing.
  if (record_json.size() > 2) {
    data.back() = ',';
    data.append(record_json.substr(1));
  }
  response::WriteSuccess(c, 200, data);
}

}  // namespace handler
