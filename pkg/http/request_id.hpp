#pragma once

#include <string>

#include "pkg/http/context.hpp"

namespace http {

// The id of a request, sent back as X-Request-ID and carried by every log line of the request.
// A caller's own X-Request-ID is kept when it is 1-64 visible ASCII characters (so one id can
// follow a request across services); anything else gets a new id.
std::string RequestIDFor(const Headers& headers);
// A new id: 32 lower-case hex characters, unique within the process and, with a random
// per-thread start, across processes.
std::string NewRequestID();

}  // namespace http
