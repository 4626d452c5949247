#include "pkg/context/context.hpp"

namespace context {

const errors::Error ErrCanceled = errors::Error(errors::Kind::kCancelled, "context canceled");
const errors::Error ErrDeadlineExceeded =
    errors::Error(errors::Kind::kDeadlineExceeded, "context deadline exceeded");

std::optional<errors::Error> Context::Err() const {
  if (Cancelled())
    return ErrCanceled;
  if (Clock::now() >= state_->deadline)
    return ErrDeadlineExceeded;
  return std::nullopt;
}

}  // namespace context
