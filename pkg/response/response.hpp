#pragma once

#include <string>
#include <string_view>

#include "pkg/http/context.hpp"

// The envelope of every /api/v1 answer: {"success":..,"data":..} or {"success":false,"error":{..}}.
namespace response {

inline constexpr const char* kContentType = "application/json; charset=utf-8";

// {"success":false,"error":{"code":"","message":..,"details":..}}; details left out when empty.
std::string Error(std::string_view message, std::string_view details = {});
// {"success":true,"data":<dataJson>}; dataJson is already-serialised JSON.
std::string Success(std::string_view dataJson);

inline void WriteError(http::Ctx& c, int status, std::string_view message,
                       std::string_view details = {}) {
  c.Write(status, kContentType, Error(message, details));
}
inline void AbortWithError(http::Ctx& c, int status, std::string_view message,
                           std::string_view details = {}) {
  WriteError(c, status, message, details);
  c.Abort();
}
inline void WriteSuccess(http::Ctx& c, int status, std::string_view dataJson) {
  c.Write(status, kContentType, Success(dataJson));
}

}  // namespace response
