#include "pkg/response/response.hpp"

#include "pkg/json/writer.hpp"

namespace response {

std::string Error(std::string_view message, std::string_view details) {
  json::Writer w;
  w.BeginObject().Key("success").Bool(false).Key("error").BeginObject();
  w.Key("code").String("").Key("message").String(message);
  if (!details.empty())
    w.Key("details").String(details);
  w.EndObject().EndObject();
  return w.Take();
}

std::string Success(std::string_view dataJson) {
  json::Writer w;
  w.BeginObject().Key("success").Bool(true).Key("data").Raw(dataJson).EndObject();
  return w.Take();
}

}  // namespace response
