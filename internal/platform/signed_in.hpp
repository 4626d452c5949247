#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/permissions.hpp"
#include "pkg/context/keyed_slots.hpp"
#include "pkg/context/task.hpp"
#include "pkg/http/context.hpp"
#include "pkg/http/router.hpp"

namespace platform {

// A signed-in route's handler: the request and its caller.
using Handler = std::function<Task<void>(http::Ctx&, const Principal&)>;

// The token check: the caller, or none once the refusal (401) is written.
using Authenticate = std::function<Task<std::optional<Principal>>(http::Ctx&)>;

// The caller's turn in the limits that know them (their store's); false once the refusal (429)
// is written.
using Limit = std::function<Task<bool>(http::Ctx&, const Principal&)>;

// Answers 403 "Insufficient permissions", naming the permission in the details.
void RefusePermission(http::Ctx& c, Permission needs);

// Where the signed-in routes hang. Every route names the permission it needs; each request is
// checked (token, membership, its store's rate limit, the role's permission) before its handler
// runs, and a change
// of a store (any method but GET, HEAD and OPTIONS) waits for one of the store's few write slots
// first, so one store's burst queues behind itself instead of holding the shared connections.
class SignedInRoutes {
 public:
  struct Shared {
    Authenticate authenticate;
    std::shared_ptr<context::KeyedSlots> store_writes;
    Limit limit;  // none: no limit
  };
  using DeclaredPermissions = std::map<std::string, Permission, std::less<>>;

  SignedInRoutes(http::RouterGroup group, std::shared_ptr<const Shared> shared)
      : group_(std::move(group)),
        shared_(std::move(shared)),
        declared_(std::make_shared<DeclaredPermissions>()) {}

  [[nodiscard]] SignedInRoutes Group(std::string_view prefix) const {
    return {group_.Group(prefix), shared_, declared_};
  }
  [[nodiscard]] SignedInRoutes WithBodyLimit(uint64_t limit) const {
    return {group_.WithBodyLimit(limit), shared_, declared_};
  }
  // The permission of every route registered through this object or the groups made from it,
  // by route name (the API document shows it with its roles).
  [[nodiscard]] const DeclaredPermissions& Declared() const { return *declared_; }

  void Handle(std::string_view method, std::string_view path, std::string_view name,
              Permission needs, Handler handler) const;
  void GET(std::string_view path, std::string_view name, Permission needs, Handler h) const {
    Handle("GET", path, name, needs, std::move(h));
  }
  void POST(std::string_view path, std::string_view name, Permission needs, Handler h) const {
    Handle("POST", path, name, needs, std::move(h));
  }
  void PUT(std::string_view path, std::string_view name, Permission needs, Handler h) const {
    Handle("PUT", path, name, needs, std::move(h));
  }
  void PATCH(std::string_view path, std::string_view name, Permission needs, Handler h) const {
    Handle("PATCH", path, name, needs, std::move(h));
  }
  void DELETE(std::string_view path, std::string_view name, Permission needs, Handler h) const {
    Handle("DELETE", path, name, needs, std::move(h));
  }

 private:
  SignedInRoutes(http::RouterGroup group, std::shared_ptr<const Shared> shared,
                 std::shared_ptr<DeclaredPermissions> declared)
      : group_(std::move(group)), shared_(std::move(shared)), declared_(std::move(declared)) {}

  http::RouterGroup group_;
  std::shared_ptr<const Shared> shared_;
  std::shared_ptr<DeclaredPermissions> declared_;
};

}  // namespace platform
