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

namespace ports {
class UserService;
}
namespace redis {
class Client;
}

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

// The cross-origin headers on every answer; OPTIONS is answered 204 and goes no further.
http::HandlerFunc CORSMiddleware();

// One INFO line per request once the rest of the chain has returned.
http::HandlerFunc RequestLogger(logger::Logger& log,
                                std::shared_ptr<const http::TrustedProxies> trusted);

class SharedWindow;

// At most 60 admitted requests per client IP in any rolling 60 seconds; refusals are not counted.
// An IPv6 client is counted by its /64 (http::ClientKey).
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

  // Admits or refuses one request of ip at the current time.
  bool Allow(const std::string& ip);
  // The same in the shared window when there is one, else (or when it fails) in Allow's.
  Task<bool> Admit(std::string ip);
  size_t Clients();
  // Requests the chain step refused (429) since start.
  [[nodiscard]] uint64_t Refused() const { return refused_.Value(); }
  // The chain step; the limiter must be owned by a shared_ptr.
  http::HandlerFunc Handler();

 private:
  void Sweep(std::chrono::steady_clock::time_point now);
  void WarnFallback(const errors::Error& why);

  std::shared_ptr<const http::TrustedProxies> trusted_;
  Clock now_;
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> seen_;
  std::chrono::steady_clock::time_point last_sweep_{};
  metrics::Counter refused_;
  std::shared_ptr<SharedWindow> shared_;
  logger::Logger* log_ = nullptr;
  std::optional<std::chrono::steady_clock::time_point> last_warning_;
};

// The rolling window of every client in Redis, under <key_prefix>ratelimit:<client ip>: all the
// instances that use one server and prefix share the limit.
class SharedWindow {
 public:
  // How long a request waits for Redis's verdict before the process judges it alone.
  static constexpr auto kDeadline = std::chrono::milliseconds(50);

  SharedWindow(std::shared_ptr<redis::Client> client, std::string key_prefix);

  // True to admit, false to refuse; an error when Redis could not judge in time.
  Task<Result<bool>> Admit(std::string ip);

 private:
  Task<Result<bool>> Judge(std::string key, std::string member);
  std::string NextMember();

  std::shared_ptr<redis::Client> client_;
  std::string key_prefix_;
  std::string script_sha1_;
  // Makes each admission's entry unique across instances: random per limiter, then a counter.
  std::string instance_;
  std::atomic<uint64_t> next_member_{0};
};

}  // namespace middleware
