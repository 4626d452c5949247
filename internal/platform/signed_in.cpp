#include "internal/platform/signed_in.hpp"

#include "pkg/response/response.hpp"

namespace platform {
namespace {

bool ChangesData(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

}  // namespace

void RefusePermission(http::Ctx& c, Permission needs) {
  response::WriteError(c, errors::Kind::kPermissionDenied, "Insufficient permissions",
                       "this needs the permission " + std::string(PermissionName(needs)));
}

void SignedInRoutes::Handle(std::string_view method, std::string_view path, std::string_view name,
                            Permission needs, Handler handler) const {
  declared_->insert_or_assign(std::string(name), needs);
  group_.HandleReadingBody(
      method, path, name,
      [shared = shared_, needs, limit = group_.BodyLimit(),
       handler = std::move(handler)](http::Ctx& c) -> Task<void> {
        const std::optional<Principal> principal = co_await shared->authenticate(c);
        if (!principal)
          co_return;
        // Counted once the store is known: its tills and pages share one bucket, wherever they
        // connect from.
        if (shared->limit && !co_await shared->limit(c, *principal))
          co_return;
        // A caller without a store has no role yet: the routes they may use act on nothing of
        // any store (their profile, the set-up of their store).
        if (principal->role && !Allows(*principal, needs)) {
          RefusePermission(c, needs);
          co_return;
        }
        // The body is read last: a refused or queued request holds none.
        context::KeyedSlots::Slot slot;
        if (ChangesData(c.req.method) && principal->HasStore()) {
          auto taken = co_await shared->store_writes->Take(c.ctx, principal->store_id);
          if (!taken) {
            response::WriteError(c, errors::Kind::kUnavailable, "Store is busy, try again shortly",
                                 "too many changes of this store at once");
            co_return;
          }
          slot = std::move(*taken);
        }
        if (!co_await c.ReadBody(limit))
          co_return;
        co_await handler(c, *principal);
      });
}

}  // namespace platform
