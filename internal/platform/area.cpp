#include "internal/platform/area.hpp"
#include "pkg/json/writer.hpp"

namespace handler {

Area::Area(const platform::Parts& parts)
    : log_(parts.log),
      idempotency_(parts.Use<service::IdempotencyService>()),
      preconditions_(parts.Use<service::PreconditionService>()) {}

std::string MessageJSON(std::string_view text) {
  json::Writer w;
  w.BeginObject().Key("message").String(text).EndObject();
  return w.Take();
}

}  // namespace handler
