#include "internal/middleware/middleware.hpp"
#include "pkg/response/response.hpp"

namespace middleware {

bool RateLimiter::Allow(const std::string& ip) {
  const std::string key = http::ClientKey(ip).value_or(ip);
  std::lock_guard lock(mu_);
  const auto now = now_();
  Sweep(now);
  auto& times = seen_[key];
  while (!times.empty() && !(now - times.front() < kWindow))
    times.pop_front();
  if (times.size() >= kLimit)
    return false;
  times.push_back(now);
  return true;
}

// Forgets clients whose every admitted request is a full window old; at most once per window.
void RateLimiter::Sweep(std::chrono::steady_clock::time_point now) {
  if (now - last_sweep_ < kWindow)
    return;
  last_sweep_ = now;
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (it->second.empty() || !(now - it->second.back() < kWindow)) {
      it = seen_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t RateLimiter::Clients() {
  std::lock_guard lock(mu_);
  return seen_.size();
}

http::HandlerFunc RateLimiter::Handler() {
  return [self = shared_from_this()](http::Ctx& c) -> Task<void> {
    const std::string ip = http::ClientIP(c.req, *self->trusted_);
    // A trusted proxy speaking for itself (its health checks) is no client: counted, a load
    // balancer's checks of every instance would use up one shared window and take them all
    // out of service.
    if (self->trusted_->Contains(ip))
      co_return;
    if (!co_await self->Admit(ip)) {
      self->refused_.Inc();
      response::AbortWithError(c, errors::Kind::kResourceExhausted, "Rate limit exceeded");
    }
    co_return;
  };
}

}  // namespace middleware
