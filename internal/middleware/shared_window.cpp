#include <cstdio>
#include <optional>
#include <random>

#include "internal/middleware/middleware.hpp"
#include "pkg/digest/digest.hpp"
#include "pkg/redis/client.hpp"

namespace middleware {
namespace {

// A sliding-window log rather than GCRA: it admits exactly what the in-process window admits (60
// in any rolling 60 s, a burst of 60 included), so a request gets the same answer whichever way
// it is counted; 60 entries per client are small. One script makes the check and the admission
// one step, so two instances never both admit the 60th request. The time is Redis's, so
// instances whose clocks differ still agree on what a minute ago was.
//   KEYS[1]: the client's log, its admissions scored by their time in microseconds
//   ARGV[1]: the window in milliseconds; ARGV[2]: the limit; ARGV[3]: this admission's entry
// Answers 1 for admitted (and recorded), 0 for refused (not recorded).
constexpr std::string_view kScript = R"lua(
if redis.replicate_commands then
  -- servers before 5.0 refuse writes after TIME unless the script's effects are replicated
  redis.replicate_commands()
end
local time = redis.call('TIME')
local now = tonumber(time[1]) * 1000000 + tonumber(time[2])
local window = tonumber(ARGV[1])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - window * 1000)
if redis.call('ZCARD', KEYS[1]) >= tonumber(ARGV[2]) then
  return 0
end
redis.call('ZADD', KEYS[1], now, ARGV[3])
redis.call('PEXPIRE', KEYS[1], window)
return 1
)lua";

constexpr auto kWarnEvery = std::chrono::minutes(1);

std::string RandomInstance() {
  std::random_device device;
  const uint64_t id = (static_cast<uint64_t>(device()) << 32) ^ device();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(id));
  return text;
}

}  // namespace

SharedWindow::SharedWindow(std::shared_ptr<redis::Client> client, std::string key_prefix)
    : client_(std::move(client)),
      key_prefix_(std::move(key_prefix)),
      script_sha1_(digest::Sha1Hex(kScript)),
      instance_(RandomInstance()) {}

std::string SharedWindow::NextMember() {
  return instance_ + ":" + std::to_string(next_member_.fetch_add(1, std::memory_order_relaxed));
}

Task<Result<bool>> SharedWindow::Admit(std::string ip) {
  // One key per client: "::ffff:10.0.0.1" and "10.0.0.1" are one, so are the addresses of a /64.
  const auto address = http::ClientKey(ip);
  if (!address)
    co_return Fail("not an IP address: " + ip);
  std::string key = key_prefix_ + "ratelimit:" + *address;
  auto judged = Judge(std::move(key), NextMember());
  co_return co_await std::move(judged);
}

// The script by its digest; a server that does not know it yet (new, restarted, flushed) gets
// the text once, which it then keeps.
Task<Result<bool>> SharedWindow::Judge(std::string key, std::string member) {
  const std::string window = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(RateLimiter::kWindow).count());
  const std::string limit = std::to_string(RateLimiter::kLimit);
  std::vector<std::string> by_digest{"EVALSHA", script_sha1_, "1", key, window, limit, member};
  auto reply = co_await client_->Command(std::move(by_digest), kDeadline);
  if (!reply && reply.error().Code() == "NOSCRIPT") {
    std::vector<std::string> by_text{"EVAL", std::string(kScript), "1", key, window, limit, member};
    reply = co_await client_->Command(std::move(by_text), kDeadline);
  }
  if (!reply)
    co_return Fail(reply.error());
  if (reply->kind != redis::Reply::Kind::kInteger)
    co_return Fail(std::string("unexpected reply from the rate limit script"));
  co_return reply->integer == 1;
}

Task<bool> RateLimiter::Admit(std::string ip) {
  if (!shared_)
    co_return Allow(ip);
  auto verdict = co_await shared_->Admit(ip);
  if (verdict)
    co_return *verdict;
  // Fail open: a request is never refused, nor answered 500, because Redis is away.
  WarnFallback(verdict.error());
  co_return Allow(ip);
}

void RateLimiter::WarnFallback(const errors::Error& why) {
  {
    std::lock_guard lock(mu_);
    const auto now = now_();
    if (last_warning_ && now - *last_warning_ < kWarnEvery)
      return;
    last_warning_ = now;
  }
  log_->Warnf("Shared rate limit unavailable, counting requests in this process: %v", why);
}

}  // namespace middleware
