#include <any>

#include "internal/handler/handler.hpp"
#include "pkg/json/writer.hpp"

namespace handler {

std::string ContextText(const http::Ctx& c, const char* key) {
  const auto it = c.values.find(key);
  if (it == c.values.end())
    return "";
  if (const auto* s = std::any_cast<std::string>(&it->second))
    return *s;
  return "";
}

std::string MessageJSON(std::string_view text) {
  json::Writer w;
  w.BeginObject().Key("message").String(text).EndObject();
  return w.Take();
}

}  // namespace handler
