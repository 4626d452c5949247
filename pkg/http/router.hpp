#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/http/context.hpp"
#include "pkg/metrics/metrics.hpp"

namespace http {

// Text placed in HTML: the five characters that could end an attribute or start markup escaped.
std::string HtmlEscape(std::string_view text);

class Router;

// What the router counts of the requests one route answered (or, for "unmatched", those no
// route took). Made once when the route is registered, so counting a request looks nothing up.
struct RouteTraffic {
  RouteTraffic(std::string method, std::string pattern)
      : method(std::move(method)), pattern(std::move(pattern)) {}
  void Record(int status, std::chrono::steady_clock::duration took);

  const std::string method;
  const std::string pattern;  // as registered ("/api/v1/products/:id"), or "unmatched"
  std::array<metrics::Counter, 5> by_class;  // answers 1xx .. 5xx
  metrics::Histogram seconds{metrics::kLatencyBuckets};
};

// The router's answer to a path no route takes: a route that must not show it exists (to a
// caller it does not serve) answers the same.
void WriteNotFound(Ctx& c);

// A request body larger than this is refused (413) unless its route allows more: JSON requests
// are small, and a body is memory a client makes the server hold.
inline constexpr uint64_t kDefaultBodyLimit = 1 << 20;

// Routes registered under a common prefix with steps of their own, run after the router's.
class RouterGroup {
 public:
  [[nodiscard]] RouterGroup Group(std::string_view prefix, HandlersChain steps = {}) const;
  // The same group whose routes take bodies of up to limit bytes.
  [[nodiscard]] RouterGroup WithBodyLimit(uint64_t limit) const {
    RouterGroup out = *this;
    out.body_limit_ = limit;
    return out;
  }
  void Handle(std::string_view method, std::string_view path, std::string_view name,
              HandlerFunc handler) const;
  // A route whose handler reads the body itself (Ctx::ReadBody with BodyLimit()) once its own
  // checks have let the request through: a refused request costs no body.
  void HandleReadingBody(std::string_view method, std::string_view path, std::string_view name,
                         HandlerFunc handler) const;
  [[nodiscard]] uint64_t BodyLimit() const { return body_limit_; }
  void GET(std::string_view path, std::string_view name, HandlerFunc h) const {
    Handle("GET", path, name, std::move(h));
  }
  void HEAD(std::string_view path, std::string_view name, HandlerFunc h) const {
    Handle("HEAD", path, name, std::move(h));
  }
  void POST(std::string_view path, std::string_view name, HandlerFunc h) const {
    Handle("POST", path, name, std::move(h));
  }
  void PUT(std::string_view path, std::string_view name, HandlerFunc h) const {
    Handle("PUT", path, name, std::move(h));
  }
  void PATCH(std::string_view path, std::string_view name, HandlerFunc h) const {
    Handle("PATCH", path, name, std::move(h));
  }
  void DELETE(std::string_view path, std::string_view name, HandlerFunc h) const {
    Handle("DELETE", path, name, std::move(h));
  }

 private:
  friend class Router;
  RouterGroup(Router* router, std::string prefix, HandlersChain steps)
      : router_(router), prefix_(std::move(prefix)), steps_(std::move(steps)) {}

  Router* router_;
  std::string prefix_;
  HandlersChain steps_;
  uint64_t body_limit_ = kDefaultBodyLimit;
};

// A registered route: its method, its full pattern ("/api/v1/products/:id") and its name.
struct RouteEntry {
  std::string method, path, name;
};

// Routes by method and path. Path segments are fixed text, ":name" (one segment) or, last,
// "*name" (the rest of the path); a fixed segment wins over a parameter at the same place.
// A path that misses a route only by a trailing slash is redirected (301 for GET, 307 otherwise)
// without running any step; any other miss runs the router's own steps, then answers 404.
class Router {
 public:
  // In debug mode the router prints each route it registers to standard output.
  explicit Router(bool debug_mode, std::FILE* diagnostics = stdout);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Steps run for every request that reaches the routing, before any group's steps.
  void Use(HandlerFunc step);
  RouterGroup Group(std::string_view prefix, HandlersChain steps = {}) {
    return RouterGroup(this, "", {}).Group(prefix, std::move(steps));
  }
  RouterGroup Root() { return RouterGroup(this, "", {}); }
  [[nodiscard]] bool DebugMode() const { return debug_; }
  // Every route in the order it was registered.
  [[nodiscard]] const std::vector<RouteEntry>& Routes() const { return routes_; }

  // Routes one request and runs its chain; ctx.resp holds the answer afterwards.
  Task<void> Serve(Ctx& ctx) const;

  // Every route's traffic in the order of registration, then the unmatched requests by method.
  [[nodiscard]] std::vector<const RouteTraffic*> Traffic() const;
  // Requests between routing and the end of their chain.
  [[nodiscard]] int64_t InFlight() const { return in_flight_.Value(); }

 private:
  friend class RouterGroup;
  struct Route {
    HandlersChain chain;
    RouteTraffic* traffic;  // none for the not-found chain: counted by method
  };
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
    std::unique_ptr<Node> param;
    std::string param_name;
    std::string catch_all_name;  // non-empty: this node takes the rest of the path
    std::unique_ptr<Route> handlers;
    std::unique_ptr<Route> catch_all_handlers;
  };

  // body_limit: the body's read before the handler; none when the handler reads it itself.
  void AddRoute(std::string_view method, const std::string& path, std::string_view name,
                HandlersChain steps, std::optional<uint64_t> body_limit, HandlerFunc handler);
  const Route* Match(std::string_view method, std::string_view path,
                     std::vector<std::pair<std::string, std::string>>* params) const;
  // The route for a request: matched, or the steps with the not-found answer. Fills
  // ctx.params. Returns none for a trailing-slash redirect, which it writes itself.
  const Route* Find(Ctx& ctx) const;
  RouteTraffic& Unmatched(std::string_view method) const;

  bool debug_;
  std::FILE* diagnostics_;
  HandlersChain global_;
  std::map<std::string, Node, std::less<>> trees_;
  // Chains are built when routes are added; the global steps must be in place by then.
  Route not_found_;
  std::vector<std::unique_ptr<RouteTraffic>> traffic_;
  // Unmatched requests of the common methods, then of any other.
  std::array<std::unique_ptr<RouteTraffic>, 8> unmatched_;
  mutable metrics::Gauge in_flight_;
  std::vector<RouteEntry> routes_;
};

}  // namespace http
