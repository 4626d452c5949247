#include "internal/platform/idempotency_service.hpp"

#include "internal/platform/errors.hpp"

namespace service {
namespace {

bool Succeeded(int status) {
  return status >= 200 && status < 300;
}

}  // namespace

// The key's lock, the look-up, the run and the stored answer share one transaction: the
// answer commits with the effect or neither does.
Task<Result<IdempotencyService::Outcome>> IdempotencyService::Run(const Context& ctx,
                                                                  const Request& req,
                                                                  Operation op) {
  auto run = [&]() -> Task<Result<Outcome>> {
    auto& keys = idempotency_;
    auto locked = co_await keys.TryLock(ctx, req);
    if (!locked)
      co_return Fail(locked.error());
    if (!*locked)
      co_return Fail(kErrRequestInProgress);
    auto stored = co_await keys.Find(ctx, req);
    if (!stored)
      co_return Fail(stored.error());
    if (*stored) {
      const auto& earlier = **stored;
      if (earlier.method != req.method || earlier.path != req.path ||
          earlier.request_hash != req.request_hash) {
        co_return Fail(kErrKeyReused);
      }
      co_return Outcome{.answer = earlier.answer, .replayed = true};
    }
    Answer answer = co_await op();
    Outcome outcome{.answer = std::move(answer)};
    if (Succeeded(outcome.answer.status)) {
      if (auto recorded = co_await keys.Record(ctx, req, outcome.answer); !recorded)
        co_return Fail(recorded.error());
    }
    co_return outcome;
  };
  // A replay, a refusal and a run that did not succeed leave nothing behind.
  auto keep = [](const Outcome& o) { return !o.replayed && Succeeded(o.answer.status); };
  auto outcome = co_await pg::InRequestTx<Outcome>(*pool_, ctx, run, keep);
  if (!outcome)
    co_return FailWrap("failed to run idempotent request", outcome.error());
  co_return outcome;
}

Task<Result<int64_t>> IdempotencyService::Sweep(const Context& ctx) {
  auto swept = co_await idempotency_.Sweep(ctx);
  if (!swept)
    co_return FailWrap("failed to sweep idempotency keys", swept.error());
  if (*swept > 0)
    log_.Infof(ctx, "Swept %d expired idempotency keys", *swept);
  co_return *swept;
}

}  // namespace service
