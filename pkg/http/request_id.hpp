#pragma once

#include <string>
#include <string_view>

#include "pkg/http/context.hpp"

namespace http {

// The id of a request, sent back as X-Request-ID and carried by every log line of the request.
// A caller's own X-Request-ID is kept when it is 1-64 visible ASCII characters (so one id can
// follow a request across services); anything else gets a new id.
std::string RequestIDFor(const Headers& headers);
// A new id: 32 lower-case hex characters, unique within the process and, with a random
// per-thread start, across processes.
std::string NewRequestID();
// Whether a header value is 1 to max_size visible ASCII characters: safe to store, log and send
// back as it came.
bool IsVisibleToken(std::string_view value, size_t max_size);

}  // namespace http
