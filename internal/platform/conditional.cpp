/*
 * Puts If-Match in front of a handler: the precondition service receives one callback that reads
 * the record and one that runs the handler and reports its status, since the handler itself
 * returns nothing.
 */
#include "internal/platform/area.hpp"
#include "internal/platform/precondition_service.hpp"
#include "pkg/response/response.hpp"

namespace handler {

platform::Handler Area::IfMatch(Current current, platform::Handler h) {
  return [this, current = std::move(current), h = std::move(h)](http::Ctx& c,
                                                                const Principal& p) -> Task<void> {
    const auto wanted = c.Header("If-Match");
    if (!wanted) {
      co_await h(c, p);
      co_return;
    }
    auto read = [&]() { return current(c, p); };
    auto change = [&]() -> Task<int> {
      co_await h(c, p);
      co_return c.resp.status;
    };
    std::string tag;
    // Copied before the run because the handler writes straight into c.resp; headers set earlier
    // survive a refusal, the handler's own do not.
    const http::Response before = c.resp;
    auto done = co_await preconditions_->RunIfMatch(c.ctx, std::string(*wanted), read, change, tag);
    if (!done) {
      // A change that did not stay must not be answered as made.
      c.resp = before;
      if (!tag.empty())
        c.SetHeader("ETag", tag);
      response::Fail(c, log_, "Failed to change record", done.error());
    }
  };
}

}  // namespace handler
