#include "pkg/context/context.hpp"

namespace context {

const errors::Error kErrCanceled = errors::Error(errors::Kind::kCancelled, "context canceled");
const errors::Error kErrDeadlineExceeded =
    errors::Error(errors::Kind::kDeadlineExceeded, "context deadline exceeded");

std::optional<errors::Error> Context::Err() const {
  if (Cancelled())
    return kErrCanceled;
  if (Clock::now() >= state_->deadline)
    return kErrDeadlineExceeded;
  return std::nullopt;
}

}  // namespace context
