#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/http/context.hpp"

namespace http {

// Text placed in HTML: the five characters that could end an attribute or start markup escaped.
std::string HtmlEscape(std::string_view text);

class Router;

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
  // The chain of handlers for a request: matched route, or the steps with the not-found answer.
  // Fills ctx.params. Returns none for a trailing-slash redirect, which it writes itself.
  const HandlersChain* Route(Ctx& ctx) const;

 private:
  friend class RouterGroup;
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
    std::unique_ptr<Node> param;
    std::string param_name;
    std::string catch_all_name;  // non-empty: this node takes the rest of the path
    std::unique_ptr<HandlersChain> handlers;
    std::unique_ptr<HandlersChain> catch_all_handlers;
  };

  void AddRoute(std::string_view method, const std::string& path, std::string_view name,
                HandlersChain steps, uint64_t body_limit, HandlerFunc handler);
  const HandlersChain* Match(std::string_view method, std::string_view path,
                             std::vector<std::pair<std::string, std::string>>* params) const;

  bool debug_;
  std::FILE* diagnostics_;
  HandlersChain global_;
  std::map<std::string, Node, std::less<>> trees_;
  // Chains are built when routes are added; the global steps must be in place by then.
  HandlersChain not_found_;
  std::vector<RouteEntry> routes_;
};

}  // namespace http
