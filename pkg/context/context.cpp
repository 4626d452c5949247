/*
 * Answers why a request's context has ended, and shortens its deadline under a reason given by the
 * caller.
 */
#include "pkg/context/context.hpp"

namespace context {

const errors::Error kErrCanceled = errors::Error(errors::Kind::kCancelled, "context canceled");
const errors::Error kErrDeadlineExceeded =
    errors::Error(errors::Kind::kDeadlineExceeded, "context deadline exceeded");

std::optional<errors::Error> Context::Err() const {
  if (Cancelled())
    return kErrCanceled;
  if (Clock::now() >= state_->deadline)
    return state_->limit_why.value_or(kErrDeadlineExceeded);
  return std::nullopt;
}

void Context::Limit(Clock::duration d, errors::Error why) const {
  const Clock::time_point until = Clock::now() + d;
  // With 2 s left, a limit of 5 s changes nothing, and its reason is dropped too.
  if (until >= state_->deadline)
    return;
  state_->deadline = until;
  state_->limit_why = std::move(why);
}

}  // namespace context
