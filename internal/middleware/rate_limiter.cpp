#include "internal/middleware/middleware.hpp"
#include "pkg/response/response.hpp"

namespace middleware {
namespace {

// Whole seconds of a wait, rounded up: a client told 0 would come back at once.
int64_t CeilSeconds(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms <= 0 ? 0 : (ms + 999) / 1000;
}

// Appends one item to a list header.
void AppendItem(http::Ctx& c, const char* name, const std::string& item) {
  const auto current = c.resp.headers.Get(name);
  c.SetHeader(name, current && !current->empty() ? std::string(*current) + ", " + item : item);
}

}  // namespace

void AddRateLimitHeaders(http::Ctx& c, const Quota& quota, const Verdict& verdict) {
  const std::string name = "\"" + std::string(quota.name) + "\"";
  AppendItem(
      c, "RateLimit-Policy",
      name + ";q=" + std::to_string(quota.limit) + ";w=" + std::to_string(quota.window_seconds));
  AppendItem(c, "RateLimit",
             name + ";r=" + std::to_string(std::max<int64_t>(verdict.remaining, 0)) +
                 ";t=" + std::to_string(std::max<int64_t>(verdict.reset, 0)));
  if (!verdict.admitted)
    c.SetHeader("Retry-After", std::to_string(std::max<int64_t>(verdict.retry_after, 1)));
}

Verdict LocalWindows::Take(const std::string& key, size_t limit, std::chrono::milliseconds window,
                           TimePoint now) {
  Sweep(window, now);
  auto& times = seen_[key];
  while (!times.empty() && !(now - times.front() < window))
    times.pop_front();
  Verdict v;
  v.admitted = times.size() < limit;
  if (v.admitted)
    times.push_back(now);
  v.remaining = static_cast<int64_t>(limit) - static_cast<int64_t>(times.size());
  // A place frees when the oldest admitted request leaves the window.
  v.reset = times.empty() ? 0 : CeilSeconds(times.front() + window - now);
  v.retry_after = v.admitted ? 0 : std::max<int64_t>(v.reset, 1);
  return v;
}

size_t LocalWindows::Add(const std::string& key, std::chrono::milliseconds window, TimePoint now) {
  Sweep(window, now);
  auto& times = seen_[key];
  while (!times.empty() && !(now - times.front() < window))
    times.pop_front();
  times.push_back(now);
  return times.size();
}

// Forgets keys whose every entry is a full window old; at most once per window.
void LocalWindows::Sweep(std::chrono::milliseconds window, TimePoint now) {
  if (now - last_sweep_ < window)
    return;
  last_sweep_ = now;
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (it->second.empty() || !(now - it->second.back() < window)) {
      it = seen_.erase(it);
    } else {
      ++it;
    }
  }
}

Verdict RateLimiter::Take(const std::string& ip) {
  if (limit_ == 0)
    return {};
  const std::string key = http::ClientKey(ip).value_or(ip);
  std::lock_guard lock(mu_);
  return windows_.Take(key, limit_, kWindow, now_());
}

size_t RateLimiter::Clients() {
  std::lock_guard lock(mu_);
  return windows_.Keys();
}

http::HandlerFunc RateLimiter::Handler() {
  return [self = shared_from_this()](http::Ctx& c) -> Task<void> {
    const std::string ip = http::ClientIP(c.req, *self->trusted_);
    // A trusted proxy speaking for itself (its health checks) is no client: counted, a load
    // balancer's checks of every instance would use up one shared window and take them all
    // out of service.
    if (self->trusted_->Contains(ip) || self->limit_ == 0)
      co_return;
    const Verdict verdict = co_await self->Admit(ip);
    AddRateLimitHeaders(c, {"address", static_cast<int64_t>(self->limit_), 60}, verdict);
    if (!verdict.admitted) {
      self->refused_.Inc();
      response::AbortWithError(c, errors::Kind::kResourceExhausted, "Rate limit exceeded");
    }
    co_return;
  };
}

}  // namespace middleware
