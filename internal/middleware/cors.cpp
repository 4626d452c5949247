#include <algorithm>
#include <cctype>

#include "internal/middleware/middleware.hpp"

namespace middleware {
namespace {

// What a browser's script may send: the token, JSON, and the headers of safe retries,
// conditional changes and request tracing.
constexpr std::string_view kAllowHeaders =
    "Authorization, Content-Type, Idempotency-Key, If-Match, If-None-Match, X-Request-ID";
constexpr std::string_view kAllowMethods = "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS";
// What a browser's script may read besides the few headers every answer shows it.
constexpr std::string_view kExposeHeaders =
    "ETag, X-Request-ID, Idempotent-Replayed, Retry-After, X-Store-Timezone, "
    "Content-Disposition, RateLimit, RateLimit-Policy";

std::string Lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// An origin as a browser serialises it: http or https, a host of letters, digits, dots, hyphens
// (or a bracketed IPv6 address), an optional port; no path, no trailing slash.
bool IsOrigin(std::string_view o) {
  std::string_view rest;
  if (o.starts_with("http://")) {
    rest = o.substr(7);
  } else if (o.starts_with("https://")) {
    rest = o.substr(8);
  } else {
    return false;
  }
  if (rest.empty())
    return false;
  std::string_view host = rest;
  std::string_view port;
  if (rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 1)
      return false;
    host = rest.substr(1, close - 1);
    if (!std::ranges::all_of(host, [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        }))
      return false;
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        return false;
      port = rest.substr(1);
    }
  } else {
    const size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty())
        return false;
    }
    if (host.empty() || !std::ranges::all_of(host, [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
        })) {
      return false;
    }
  }
  if (!port.empty()) {
    if (port.size() > 5 || !std::ranges::all_of(port, [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        }))
      return false;
    const int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535)
      return false;
  }
  return true;
}

}  // namespace

Result<CorsOptions> CorsOptions::Parse(std::string_view origins, int64_t max_age_seconds) {
  CorsOptions out;
  out.max_age = std::to_string(max_age_seconds);
  bool any = false;
  size_t start = 0;
  while (start <= origins.size()) {
    size_t comma = origins.find(',', start);
    if (comma == std::string_view::npos)
      comma = origins.size();
    const std::string_view item = Trim(origins.substr(start, comma - start));
    start = comma + 1;
    if (item.empty())
      continue;
    if (item == "*") {
      any = true;
      continue;
    }
    const std::string origin = Lower(item);
    if (!IsOrigin(origin)) {
      return Fail("\"" + std::string(item) +
                  "\" is not an origin (scheme://host[:port], nothing after)");
    }
    out.origins.push_back(origin);
  }
  if (any && !out.origins.empty())
    return Fail("\"*\" and named origins together: name the origins, or give \"*\" alone");
  return out;
}

bool CorsOptions::Allows(std::string_view origin) const {
  if (origins.empty())
    return true;
  const std::string lower = Lower(origin);
  return std::ranges::find(origins, lower) != origins.end();
}

http::HandlerFunc CORSMiddleware(CorsOptions options) {
  return [options = std::move(options)](http::Ctx& c) -> Task<void> {
    const std::optional<std::string_view> origin = c.Header("Origin");
    if (options.origins.empty()) {
      // Any origin, never with credentials: a browser refuses "*" with them, and an API that
      // takes its token in a header needs none.
      c.SetHeader("Access-Control-Allow-Origin", "*");
    } else {
      // The answer depends on the Origin: caches keep one per origin.
      c.SetHeader("Vary", "Origin");
      if (origin && options.Allows(*origin)) {
        c.SetHeader("Access-Control-Allow-Origin", std::string(*origin));
        c.SetHeader("Access-Control-Allow-Credentials", "true");
      }
    }
    if (c.req.method == "OPTIONS") {
      c.SetHeader("Access-Control-Allow-Methods", std::string(kAllowMethods));
      c.SetHeader("Access-Control-Allow-Headers", std::string(kAllowHeaders));
      c.SetHeader("Access-Control-Max-Age", options.max_age);
      c.WriteStatus(204);
      c.Abort();
      co_return;
    }
    c.SetHeader("Access-Control-Expose-Headers", std::string(kExposeHeaders));
    co_return;
  };
}

}  // namespace middleware
