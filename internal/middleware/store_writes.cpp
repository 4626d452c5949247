#include "internal/middleware/middleware.hpp"
#include "pkg/response/response.hpp"

namespace middleware {

// A store's changes queue for one of its few slots before they take a pooled connection: one
// store's burst of large orders waits behind its own, while the other stores' changes find
// connections free. The wait comes before the body is read, so a queued request holds no body.
http::HandlerFunc StoreWrites(std::shared_ptr<context::KeyedSlots> slots) {
  return [slots = std::move(slots)](http::Ctx& c) -> Task<void> {
    const std::string_view method = c.req.method;
    const auto store = c.values.find("store_id");
    if (method == "GET" || method == "HEAD" || method == "OPTIONS" || store == c.values.end()) {
      co_return;
    }
    const auto* store_id = std::any_cast<std::string>(&store->second);
    if (store_id == nullptr || store_id->empty())
      co_return;
    auto slot = co_await slots->Take(c.ctx, *store_id);
    if (!slot) {
      response::WriteError(c, errors::Kind::kUnavailable, "Store is busy, try again shortly",
                           "too many changes of this store at once");
      c.Abort();
      co_return;
    }
    co_await c.Next();
  };
}

}  // namespace middleware
