#include "internal/platform/area.hpp"
#include "internal/platform/idempotency_service.hpp"
#include "pkg/digest/digest.hpp"
#include "pkg/http/request_id.hpp"
#include "pkg/response/response.hpp"

namespace handler {

platform::Handler Area::Idempotent(platform::Handler h) {
  return [this, h = std::move(h)](http::Ctx& c, const Principal& p) -> Task<void> {
    const auto key = c.Header("Idempotency-Key");
    if (!key) {
      co_await h(c, p);
      co_return;
    }
    if (!http::IsVisibleToken(*key, 255)) {
      response::WriteError(c, errors::Kind::kInvalidArgument, "Invalid Idempotency-Key",
                           "the key must be 1 to 255 visible ASCII characters");
      co_return;
    }
    // Keys belong to the store; a caller without one keeps them under their own id.
    std::string scope = p.HasStore() ? p.store_id : p.user_id;
    // The query is part of what was asked (an import's dry_run is another request than the
    // import); without one the path is as it was always stored.
    std::string target = c.req.path;
    if (!c.req.raw_query.empty())
      target += "?" + c.req.raw_query;
    const service::IdempotencyService::Request req{.scope = std::move(scope),
                                                   .key = std::string(*key),
                                                   .method = c.req.method,
                                                   .path = std::move(target),
                                                   .request_hash = digest::Sha256Hex(c.req.body)};
    auto run = [&]() -> Task<service::IdempotencyService::Answer> {
      co_await h(c, p);
      co_return service::IdempotencyService::Answer{.status = c.resp.status, .body = c.resp.body};
    };
    const http::Response before = c.resp;
    auto outcome = co_await idempotency_->Run(c.ctx, req, run);
    if (!outcome) {
      // Whatever the handler answered, its effect did not stay: the answer must say so.
      c.resp = before;
      response::Fail(c, log_, "Failed to process request", outcome.error());
      co_return;
    }
    if (outcome->replayed) {
      c.Write(outcome->answer.status, response::kContentType, std::move(outcome->answer.body));
      c.SetHeader("Idempotent-Replayed", "true");
    }
  };
}

}  // namespace handler
