#include "pkg/context/context.hpp"

namespace context {

const errors::Error ErrCanceled = errors::New("context canceled");
const errors::Error ErrDeadlineExceeded = errors::New("context deadline exceeded");

std::optional<errors::Error> Context::Err() const {
  if (Cancelled())
    return ErrCanceled;
  if (Clock::now() >= state_->deadline)
    return ErrDeadlineExceeded;
  return std::nullopt;
}

}  // namespace context
