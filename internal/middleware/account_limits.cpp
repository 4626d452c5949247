#include <boost/json/parse.hpp>

#include "internal/middleware/middleware.hpp"
#include "pkg/digest/digest.hpp"
#include "pkg/http/router.hpp"
#include "pkg/response/response.hpp"

namespace middleware {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr std::string_view kAccountRoutes = "/api/v1/auth/";
constexpr std::string_view kLoginPath = "/api/v1/auth/login";

int64_t CeilSeconds(int64_t ms) {
  return ms <= 0 ? 0 : (ms + 999) / 1000;
}

// The e-mail a login names, as the account is found by it: folded to lower case. Its digest
// names it in Redis and in this process's tables, so no address is kept in the clear.
std::optional<std::string> LoginEmail(const std::string& body) {
  boost::system::error_code ec;
  const auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object())
    return std::nullopt;
  const auto* email = v.as_object().if_contains("email");
  if (email == nullptr || !email->is_string() || email->as_string().empty())
    return std::nullopt;
  std::string folded(email->as_string());
  for (char& ch : folded)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return digest::Sha256Hex(folded);
}

}  // namespace

AccountLimits::AccountLimits(AccountLimitOptions options, std::shared_ptr<RateLimiter> addresses,
                             std::shared_ptr<const http::TrustedProxies> trusted,
                             std::shared_ptr<SharedWindow> shared, Clock now)
    : options_(options),
      addresses_(std::move(addresses)),
      trusted_(std::move(trusted)),
      shared_(std::move(shared)),
      now_(std::move(now)) {}

// GCRA: the bucket is one time per key, when it would be full again; a request adds one
// interval to it and is refused while that lies more than the burst's intervals ahead.
Verdict AccountLimits::TakeLocal(const std::string& key) {
  return TakeLocal(key, {options_.store_per_minute, options_.store_burst});
}

Verdict AccountLimits::TakeLocal(const std::string& key, Rate rate) {
  const int64_t interval = 60'000'000 / std::max<int64_t>(rate.per_minute, 1);
  const int64_t burst = std::max<int64_t>(rate.burst, 1);
  std::lock_guard lock(mu_);
  const int64_t now = duration_cast<microseconds>(now_().time_since_epoch()).count();
  // Buckets full again are forgotten, once a minute at most.
  if (now_() - last_sweep_ > std::chrono::minutes(1)) {
    last_sweep_ = now_();
    std::erase_if(buckets_, [now](const auto& b) { return b.second <= now; });
  }
  auto [it, fresh] = buckets_.try_emplace(key, now);
  const int64_t tat = std::max(it->second, now);
  const int64_t next = tat + interval;
  const int64_t allow_at = next - burst * interval;
  Verdict v;
  if (now < allow_at) {
    v.admitted = false;
    v.retry_after = std::max<int64_t>(CeilSeconds((allow_at - now + 999) / 1000), 1);
    v.reset = CeilSeconds((tat - now + 999) / 1000);
    return v;
  }
  it->second = next;
  v.remaining = (now - allow_at) / interval;
  v.reset = CeilSeconds((next - now + 999) / 1000);
  return v;
}

Task<Verdict> AccountLimits::Bucket(std::string key, Rate rate) {
  if (shared_) {
    auto judged = co_await shared_->Bucket(key, rate.per_minute, std::max<int64_t>(rate.burst, 1));
    if (judged)
      co_return *judged;
    addresses_->WarnFallback(judged.error());
  }
  co_return TakeLocal(key, rate);
}

Task<bool> AccountLimits::Turn(http::Ctx& c, std::string key, std::string_view policy, Rate rate,
                               std::string_view whose) {
  const Verdict verdict = co_await Bucket(std::move(key), rate);
  AddRateLimitHeaders(c, {policy, rate.per_minute, 60}, verdict);
  if (!verdict.admitted) {
    addresses_->CountRefusal();
    response::WriteError(c, errors::Kind::kResourceExhausted, "Rate limit exceeded",
                         "too many requests for this " + std::string(whose) +
                             "; try again after Retry-After seconds");
    co_return false;
  }
  co_return true;
}

Task<bool> AccountLimits::Signed(http::Ctx& c, const platform::Principal& caller) {
  // Keys built before the awaits: g++ 12 may destroy a temporary of a co_await expression twice.
  // A member's own bucket first: a refused request takes nothing of the store's.
  if (options_.member_per_minute > 0 && caller.HasStore()) {
    std::string member = "member:" + caller.store_id + ":" + caller.user_id;
    const Rate rate{options_.member_per_minute, options_.member_burst};
    if (!co_await Turn(c, std::move(member), "member", rate, "member"))
      co_return false;
  }
  if (options_.store_per_minute <= 0)
    co_return true;
  // A caller who has set up no store yet is counted alone.
  std::string store = caller.HasStore() ? "store:" + caller.store_id : "user:" + caller.user_id;
  const Rate rate{options_.store_per_minute, options_.store_burst};
  co_return co_await Turn(c, std::move(store), "store", rate, "store");
}

Task<Verdict> AccountLimits::AuthWindow(std::string ip) {
  const auto limit = static_cast<size_t>(options_.auth_per_minute);
  const std::string key = "auth:" + http::ClientKey(ip).value_or(ip);
  if (shared_) {
    auto judged = co_await shared_->Window(key, limit, RateLimiter::kWindow);
    if (judged)
      co_return *judged;
    addresses_->WarnFallback(judged.error());
  }
  std::lock_guard lock(mu_);
  co_return windows_.Take(key, limit, RateLimiter::kWindow, now_());
}

Task<int64_t> AccountLimits::LockedFor(std::string email) {
  if (shared_) {
    auto left = co_await shared_->Locked(email);
    if (left)
      co_return *left;
    addresses_->WarnFallback(left.error());
  }
  std::lock_guard lock(mu_);
  const auto it = locks_.find(email);
  if (it == locks_.end())
    co_return 0;
  const auto left = duration_cast<milliseconds>(it->second - now_()).count();
  if (left <= 0) {
    locks_.erase(it);
    co_return 0;
  }
  co_return left;
}

Task<void> AccountLimits::Failed(std::string email) {
  const auto limit = static_cast<size_t>(options_.failed_logins);
  if (shared_) {
    auto locked =
        co_await shared_->Failure(email, limit, options_.failed_login_window, options_.login_lock);
    if (locked)
      co_return;
    addresses_->WarnFallback(locked.error());
  }
  std::lock_guard lock(mu_);
  const auto now = now_();
  if (windows_.Add("failures:" + email, options_.failed_login_window, now) >= limit) {
    windows_.Erase("failures:" + email);
    locks_[email] = now + options_.login_lock;
  }
}

Task<void> AccountLimits::Succeeded(std::string email) {
  if (shared_) {
    if (auto forgot = co_await shared_->Forget(email); !forgot)
      addresses_->WarnFallback(forgot.error());
  }
  std::lock_guard lock(mu_);
  windows_.Erase("failures:" + email);
}

// A login names its e-mail in the body, read here (within the usual limit) so a locked e-mail
// costs no password check. False once the refusal is written.
Task<bool> AccountLimits::Login(http::Ctx& c) {
  if (options_.failed_logins <= 0)
    co_return true;
  if (!co_await c.ReadBody(http::kDefaultBodyLimit)) {
    c.Abort();
    co_return false;
  }
  const std::optional<std::string> email = LoginEmail(c.req.body);
  if (!email)
    co_return true;  // the handler refuses it in its own words
  if (const int64_t left = co_await LockedFor(*email); left > 0) {
    addresses_->CountRefusal();
    c.SetHeader("Retry-After", std::to_string(std::max<int64_t>(CeilSeconds(left), 1)));
    response::AbortWithError(c, errors::Kind::kResourceExhausted, "Too many failed logins",
                             "logins to this account are paused; try again after Retry-After "
                             "seconds");
    co_return false;
  }
  co_await c.Next();
  if (c.resp.status == 401) {
    co_await Failed(*email);
  } else if (c.resp.status == 200) {
    co_await Succeeded(*email);
  }
  co_return true;
}

http::HandlerFunc AccountLimits::AccountRoutes() {
  return [self = shared_from_this()](http::Ctx& c) -> Task<void> {
    if (!c.req.path.starts_with(kAccountRoutes))
      co_return;
    const std::string ip = http::ClientIP(c.req, *self->trusted_);
    if (self->options_.auth_per_minute > 0 && !self->trusted_->Contains(ip)) {
      const Verdict verdict = co_await self->AuthWindow(ip);
      AddRateLimitHeaders(c, {"account", self->options_.auth_per_minute, 60}, verdict);
      if (!verdict.admitted) {
        self->addresses_->CountRefusal();
        response::AbortWithError(c, errors::Kind::kResourceExhausted, "Rate limit exceeded",
                                 "too many account requests from this address");
        co_return;
      }
    }
    if (c.req.path == kLoginPath && c.req.method == "POST")
      co_await self->Login(c);
    co_return;
  };
}

}  // namespace middleware
