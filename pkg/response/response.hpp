#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.hpp"
#include "pkg/http/context.hpp"
#include "pkg/logger/logger.hpp"

// The envelope of every /api/v1 answer: {"success":..,"data":..} or {"success":false,"error":{..}},
// and the one place where an error's kind becomes an HTTP status.
namespace response {

inline constexpr const char* kContentType = "application/json; charset=utf-8";

// The HTTP status of an error kind: caller mistakes are 4xx, faults of the service 5xx.
int StatusOf(errors::Kind kind);

// {"success":false,"error":{"code":..,"message":..,"details":..}}; details left out when empty.
std::string Error(std::string_view code, std::string_view message, std::string_view details = {});
// {"success":true,"data":<dataJson>}; dataJson is already-serialised JSON.
std::string Success(std::string_view data_json);

// A refusal decided at the edge (a missing header, a rate limit): status and code from kind.
inline void WriteError(http::Ctx& c, errors::Kind kind, std::string_view message,
                       std::string_view details = {}) {
  c.Write(StatusOf(kind), kContentType, Error(errors::KindName(kind), message, details));
}
inline void AbortWithError(http::Ctx& c, errors::Kind kind, std::string_view message,
                           std::string_view details = {}) {
  WriteError(c, kind, message, details);
  c.Abort();
}
inline void WriteSuccess(http::Ctx& c, int status, std::string_view data_json) {
  c.Write(status, kContentType, Success(data_json));
}

// The answer to a failed operation. message names the operation ("Failed to create product")
// unless the error carries a headline of its own ("Product not found"). A caller's mistake
// shows the error's client-safe sentence as details; a fault of the service shows only
// "internal error (request <id>)", and its whole chain goes to the log, once, with that id.
void Fail(http::Ctx& c, logger::Logger& log, std::string_view message, const errors::Error& err);

}  // namespace response
