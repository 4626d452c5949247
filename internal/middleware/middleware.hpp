#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/core/domain/enums.hpp"
#include "internal/platform/principal.hpp"
#include "pkg/context/keyed_slots.hpp"
#include "pkg/context/task.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/http/clientip.hpp"
#include "pkg/http/context.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/metrics/metrics.hpp"

namespace redis {
class Client;
struct Reply;
}  // namespace redis

namespace service {
class UserService;
}  // namespace service

namespace middleware {

// The content of a verified token.
struct Claims {
  std::string user_id;
  std::string store_id;
  std::string email;
  // Written by earlier builds; the role that counts is the membership's, read at each check.
  domain::UserRole role;
  // "refresh" marks a refresh token, which is no access credential.
  std::string token_type;
  std::optional<std::string> issuer, subject, id;
  std::optional<std::vector<std::string>> audience;
  std::optional<int64_t> expires_at, not_before, issued_at;
  // The account's token generation when the token was issued ("gen"); a token from before
  // generations existed counts as the first, 0.
  int64_t generation = 0;
  // The login's token family ("fam") and its generation at issue ("fgen"); none in a token from
  // before families.
  std::string family_id;
  int64_t family_generation = 0;
};

// Reads a claims object; an error for a member of the wrong type.
Result<Claims> DecodeClaims(const boost::json::value& v);

class Middleware {
 public:
  Middleware(std::shared_ptr<service::UserService> user_service, logger::Logger& log,
             std::string jwt_secret)
      : user_service(std::move(user_service)), log_(log), jwt_secret_(std::move(jwt_secret)) {}

  // The bearer-token check of the signed-in routes: a sound access token whose account still
  // stands as it did when the token was issued, of a member of the token's store (see
  // UserService::TokenCurrent). The caller; none once the refusal is written.
  Task<std::optional<platform::Principal>> Authenticate(http::Ctx& c);
  [[nodiscard]] Result<Claims> ValidateToken(std::string_view token) const;

  std::shared_ptr<service::UserService> user_service;

 private:
  logger::Logger& log_;
  std::string jwt_secret_;
};

// Catches a failure of any later step: a report on standard error (the request's headers too in
// debug mode, Authorization shown as "*") and 500 with an empty body when nothing was written.
http::HandlerFunc Recovery(bool debug_mode);

// Which pages may call the API from a browser ([app] cors_origins, cors_max_age).
struct CorsOptions {
  // Lower-case origins ("https://shop.example:8443"); empty: any origin, without credentials.
  std::vector<std::string> origins;
  std::string max_age = "600";  // seconds a browser may keep a preflight's answer

  // A comma-separated list of origins, or "*" (or nothing) for any; an error names the item
  // that is no origin. max_age_seconds is taken as it is (the caller checks its range).
  static Result<CorsOptions> Parse(std::string_view origins, int64_t max_age_seconds);
  [[nodiscard]] bool Allows(std::string_view origin) const;
};

// The cross-origin headers on every answer: any origin (without credentials), or only the named
// ones (with credentials, the request's Origin echoed); the request headers a page may send, the
// answer headers it may read. OPTIONS is answered 204 and goes no further.
http::HandlerFunc CORSMiddleware(CorsOptions options);

// One INFO line per request once the rest of the chain has returned.
http::HandlerFunc RequestLogger(logger::Logger& log,
                                std::shared_ptr<const http::TrustedProxies> trusted);

class SharedWindow;

// What a limit said of one request, for its answer's RateLimit header.
struct Verdict {
  bool admitted = true;
  int64_t remaining = 0;    // requests the quota still takes now
  int64_t reset = 0;        // seconds until the quota takes more again (0: it is whole)
  int64_t retry_after = 0;  // refused: seconds until a request is taken again (at least 1)
};

// A quota as the answer's RateLimit-Policy names it: "store";q=600;w=60.
struct Quota {
  std::string_view name;
  int64_t limit = 0;  // 0: no limit
  int64_t window_seconds = 60;
};

// Adds the quota's item to RateLimit-Policy and its state to RateLimit (both lists, as the IETF
// draft of these fields has them), and Retry-After to a refused request's answer.
void AddRateLimitHeaders(http::Ctx& c, const Quota& quota, const Verdict& verdict);

// Rolling windows of admitted requests per key, in this process: at most limit in any window.
class LocalWindows {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Admits (and records) a request of key unless limit requests were admitted in the window.
  Verdict Take(const std::string& key, size_t limit, std::chrono::milliseconds window,
               TimePoint now);
  // Records one more entry for key whatever the count; answers the entries in the window.
  size_t Add(const std::string& key, std::chrono::milliseconds window, TimePoint now);
  void Erase(const std::string& key) { seen_.erase(key); }
  [[nodiscard]] size_t Keys() const { return seen_.size(); }

 private:
  void Sweep(std::chrono::milliseconds window, TimePoint now);
  std::unordered_map<std::string, std::deque<TimePoint>> seen_;
  TimePoint last_sweep_{};
};

// The anonymous requests of each client address: at most limit (60) admitted in any rolling 60
// seconds; refusals are not counted. An IPv6 client is counted by its /64 (http::ClientKey).
// The window is kept in this process, or in Redis when a SharedWindow is given (then the
// process's own window counts only the requests Redis could not judge in time).
class RateLimiter : public std::enable_shared_from_this<RateLimiter> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr size_t kLimit = 60;
  static constexpr auto kWindow = std::chrono::seconds(60);

  explicit RateLimiter(std::shared_ptr<const http::TrustedProxies> trusted,
                       Clock now = std::chrono::steady_clock::now)
      : trusted_(std::move(trusted)), now_(std::move(now)) {}
  // log hears, at most once a minute, that Redis did not answer and this process counts instead.
  RateLimiter(std::shared_ptr<const http::TrustedProxies> trusted,
              std::shared_ptr<SharedWindow> shared, logger::Logger& log,
              Clock now = std::chrono::steady_clock::now)
      : trusted_(std::move(trusted)),
        now_(std::move(now)),
        shared_(std::move(shared)),
        log_(&log) {}

  // Requests a client may make in a window; 0: no limit. Set before serving.
  void SetLimit(size_t limit) { limit_ = limit; }
  [[nodiscard]] size_t Limit() const { return limit_; }

  // Admits or refuses one request of ip at the current time.
  bool Allow(const std::string& ip) { return Take(ip).admitted; }
  Verdict Take(const std::string& ip);
  // The same in the shared window when there is one, else (or when it fails) in Take's.
  Task<Verdict> Admit(std::string ip);
  size_t Clients();
  // Requests refused (429) by this limit and the account limits since start.
  [[nodiscard]] uint64_t Refused() const { return refused_.Value(); }
  void CountRefusal() { refused_.Inc(); }
  // The chain step; the limiter must be owned by a shared_ptr.
  http::HandlerFunc Handler();
  // Says, at most once a minute, that Redis did not judge a request and this process did.
  void WarnFallback(const errors::Error& why);

 private:
  std::shared_ptr<const http::TrustedProxies> trusted_;
  Clock now_;
  size_t limit_ = kLimit;
  std::mutex mu_;
  LocalWindows windows_;
  metrics::Counter refused_;
  std::shared_ptr<SharedWindow> shared_;
  logger::Logger* log_ = nullptr;
  std::optional<std::chrono::steady_clock::time_point> last_warning_;
};

// The limits in Redis, under <key_prefix>ratelimit:...: all the instances that use one server
// and prefix share them. Every call answers an error when Redis could not judge in time.
class SharedWindow {
 public:
  // How long a request waits for Redis's verdict before the process judges it alone.
  static constexpr auto kDeadline = std::chrono::milliseconds(50);

  SharedWindow(std::shared_ptr<redis::Client> client, std::string key_prefix);

  // A client address's rolling window (<prefix>ratelimit:<client ip>).
  Task<Result<Verdict>> Admit(std::string ip, size_t limit);
  // The rolling window of another key (<prefix>ratelimit:<name>).
  Task<Result<Verdict>> Window(std::string name, size_t limit, std::chrono::milliseconds window);
  // A bucket of burst requests refilled at per_minute a minute (<prefix>ratelimit:<name>).
  Task<Result<Verdict>> Bucket(std::string name, int64_t per_minute, int64_t burst);
  // Records a failure of name; at the limit-th in the window the name is locked for lock and
  // its failures forgotten. Answers the lock's length, 0 when none was set.
  Task<Result<int64_t>> Failure(std::string name, size_t limit, std::chrono::milliseconds window,
                                std::chrono::milliseconds lock);
  // Milliseconds left of name's lock; 0 when none.
  Task<Result<int64_t>> Locked(std::string name);
  // Forgets name's failures.
  Task<Result<>> Forget(std::string name);

 private:
  Task<Result<redis::Reply>> Script(const std::string& text, const std::string& sha1,
                                    std::vector<std::string> keys_and_args, size_t keys);
  std::string NextMember();

  std::shared_ptr<redis::Client> client_;
  std::string key_prefix_;
  std::string window_sha1_, bucket_sha1_, failure_sha1_;
  // Makes each admission's entry unique across instances: random per limiter, then a counter.
  std::string instance_;
  std::atomic<uint64_t> next_member_{0};
};

// The figures of the limits per account ([rate_limit]); 0 turns a limit off.
struct AccountLimitOptions {
  int64_t store_per_minute = 600;   // signed-in requests of one store: the bucket's refill
  int64_t store_burst = 100;        // and its size
  int64_t member_per_minute = 300;  // signed-in requests of one member of a store: the refill
  int64_t member_burst = 50;        // and the size of the member's own bucket
  int64_t auth_per_minute = 20;     // log-in, sign-up, refresh and password resets per address
  int64_t failed_logins = 10;       // failed logins of one e-mail in failed_login_window
  std::chrono::milliseconds failed_login_window = std::chrono::minutes(15);
  std::chrono::milliseconds login_lock = std::chrono::minutes(15);  // then no login for this long
};

// The limits that know the account: a bucket per store for signed-in requests (after the token
// check), and for the account routes (log-in, sign-up, refresh, password reset) a window per
// client address and a count of failed logins per e-mail, which locks that e-mail's logins for a
// while. Kept in Redis when a SharedWindow is given, else (or when Redis does not answer) here.
class AccountLimits : public std::enable_shared_from_this<AccountLimits> {
 public:
  using Clock = RateLimiter::Clock;
  AccountLimits(AccountLimitOptions options, std::shared_ptr<RateLimiter> addresses,
                std::shared_ptr<const http::TrustedProxies> trusted,
                std::shared_ptr<SharedWindow> shared, Clock now = std::chrono::steady_clock::now);

  // The signed-in request's turn in the member's own bucket, then in their store's (a caller
  // without a store: their own), so one member's burst cannot take all of a store's; false once
  // the 429 is written.
  Task<bool> Signed(http::Ctx& c, const platform::Principal& caller);
  // The chain step of the public routes: the account routes' per-address window, and the lock
  // and count of failed logins; other routes pass untouched.
  http::HandlerFunc AccountRoutes();

  // A store's bucket alone, for tests: a request of key at the current time.
  Verdict TakeLocal(const std::string& key);

  // A bucket's figures: its refill a minute and its size.
  struct Rate {
    int64_t per_minute = 0, burst = 1;
  };

 private:
  Verdict TakeLocal(const std::string& key, Rate rate);
  Task<Verdict> Bucket(std::string key, Rate rate);
  // One bucket's turn for the request, its headers written; false once the 429 is written.
  Task<bool> Turn(http::Ctx& c, std::string key, std::string_view policy, Rate rate,
                  std::string_view whose);
  Task<Verdict> AuthWindow(std::string ip);
  Task<int64_t> LockedFor(std::string email);  // milliseconds
  Task<void> Failed(std::string email);
  Task<void> Succeeded(std::string email);
  Task<bool> Login(http::Ctx& c);

  AccountLimitOptions options_;
  std::shared_ptr<RateLimiter> addresses_;
  std::shared_ptr<const http::TrustedProxies> trusted_;
  std::shared_ptr<SharedWindow> shared_;
  Clock now_;
  std::mutex mu_;
  // The bucket's theoretical arrival time per store, in microseconds of now_.
  std::unordered_map<std::string, int64_t> buckets_;
  LocalWindows windows_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> locks_;
  std::chrono::steady_clock::time_point last_sweep_{};
};

}  // namespace middleware
