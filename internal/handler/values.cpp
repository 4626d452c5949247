/*
 * Wraps a text as a JSON object with the single key message.
 */
#include "internal/handler/handler.hpp"
#include "pkg/json/writer.hpp"

namespace handler {

std::string MessageJSON(std::string_view text) {
  json::Writer w;
  w.BeginObject().Key("message").String(text).EndObject();
  return w.Take();
}

}  // namespace handler
