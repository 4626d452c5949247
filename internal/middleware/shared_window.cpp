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
// Answers {1 admitted (and recorded) or 0 refused (not recorded), the entries in the window,
// the milliseconds until the oldest leaves it}.
constexpr std::string_view kWindowScript = R"lua(
if redis.replicate_commands then
  -- servers before 5.0 refuse writes after TIME unless the script's effects are replicated
  redis.replicate_commands()
end
local time = redis.call('TIME')
local now = tonumber(time[1]) * 1000000 + tonumber(time[2])
local window = tonumber(ARGV[1])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - window * 1000)
local admitted = 0
if redis.call('ZCARD', KEYS[1]) < tonumber(ARGV[2]) then
  redis.call('ZADD', KEYS[1], now, ARGV[3])
  redis.call('PEXPIRE', KEYS[1], window)
  admitted = 1
end
local count = redis.call('ZCARD', KEYS[1])
local wait = 0
local oldest = redis.call('ZRANGE', KEYS[1], 0, 0, 'WITHSCORES')
if oldest[2] then
  wait = math.ceil((tonumber(oldest[2]) + window * 1000 - now) / 1000)
end
return {admitted, count, wait}
)lua";

// A bucket of ARGV[2] requests refilled one every ARGV[1] microseconds (GCRA: one number per
// key, the time the bucket would be full again), on Redis's clock.
//   KEYS[1]: the bucket
// Answers {1 admitted or 0 refused, the requests left, milliseconds until one more is taken
// (refused), milliseconds until the bucket is full}.
constexpr std::string_view kBucketScript = R"lua(
if redis.replicate_commands then
  redis.replicate_commands()
end
local time = redis.call('TIME')
local now = tonumber(time[1]) * 1000000 + tonumber(time[2])
local interval = tonumber(ARGV[1])
local burst = tonumber(ARGV[2])
local tat = tonumber(redis.call('GET', KEYS[1]) or now)
if tat < now then
  tat = now
end
local next_tat = tat + interval
local allow_at = next_tat - burst * interval
if now < allow_at then
  return {0, 0, math.ceil((allow_at - now) / 1000), math.ceil((tat - now) / 1000)}
end
redis.call('SET', KEYS[1], string.format('%d', next_tat), 'PX',
           math.ceil((next_tat - now) / 1000) + 1)
return {1, math.floor((now - allow_at) / interval), 0, math.ceil((next_tat - now) / 1000)}
)lua";

// One more failure of a name: KEYS[1] its failures (scored by time), KEYS[2] its lock;
// ARGV[1] the window in milliseconds, ARGV[2] the limit, ARGV[3] the lock in milliseconds,
// ARGV[4] this failure's entry. At the limit the lock is set and the failures forgotten.
// Answers the lock's milliseconds, 0 when none was set.
constexpr std::string_view kFailureScript = R"lua(
if redis.replicate_commands then
  redis.replicate_commands()
end
local time = redis.call('TIME')
local now = tonumber(time[1]) * 1000000 + tonumber(time[2])
local window = tonumber(ARGV[1])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - window * 1000)
redis.call('ZADD', KEYS[1], now, ARGV[4])
redis.call('PEXPIRE', KEYS[1], window)
if redis.call('ZCARD', KEYS[1]) >= tonumber(ARGV[2]) then
  redis.call('SET', KEYS[2], '1', 'PX', ARGV[3])
  redis.call('DEL', KEYS[1])
  return tonumber(ARGV[3])
end
return 0
)lua";

std::string RandomInstance() {
  std::random_device device;
  const uint64_t id = (static_cast<uint64_t>(device()) << 32) ^ device();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(id));
  return text;
}

// The integers of an array reply, or an error naming the script.
Result<std::vector<int64_t>> Integers(const redis::Reply& reply, size_t want) {
  if (reply.kind != redis::Reply::Kind::kArray || reply.elements.size() != want)
    return Fail(std::string("unexpected reply from a rate limit script"));
  std::vector<int64_t> out;
  for (const auto& e : reply.elements) {
    if (e.kind != redis::Reply::Kind::kInteger)
      return Fail(std::string("unexpected reply from a rate limit script"));
    out.push_back(e.integer);
  }
  return out;
}

int64_t CeilSeconds(int64_t ms) {
  return ms <= 0 ? 0 : (ms + 999) / 1000;
}

}  // namespace

SharedWindow::SharedWindow(std::shared_ptr<redis::Client> client, std::string key_prefix)
    : client_(std::move(client)),
      key_prefix_(std::move(key_prefix)),
      window_sha1_(digest::Sha1Hex(kWindowScript)),
      bucket_sha1_(digest::Sha1Hex(kBucketScript)),
      failure_sha1_(digest::Sha1Hex(kFailureScript)),
      instance_(RandomInstance()) {}

std::string SharedWindow::NextMember() {
  return instance_ + ":" + std::to_string(next_member_.fetch_add(1, std::memory_order_relaxed));
}

// The script by its digest; a server that does not know it yet (new, restarted, flushed) gets
// the text once, which it then keeps.
Task<Result<redis::Reply>> SharedWindow::Script(const std::string& text, const std::string& sha1,
                                                std::vector<std::string> keys_and_args,
                                                size_t keys) {
  std::vector<std::string> by_digest{"EVALSHA", sha1, std::to_string(keys)};
  by_digest.insert(by_digest.end(), keys_and_args.begin(), keys_and_args.end());
  auto reply = co_await client_->Command(std::move(by_digest), kDeadline);
  if (!reply && reply.error().Code() == "NOSCRIPT") {
    std::vector<std::string> by_text{"EVAL", text, std::to_string(keys)};
    by_text.insert(by_text.end(), keys_and_args.begin(), keys_and_args.end());
    reply = co_await client_->Command(std::move(by_text), kDeadline);
  }
  if (!reply)
    co_return Fail(reply.error());
  co_return std::move(*reply);
}

Task<Result<Verdict>> SharedWindow::Admit(std::string ip, size_t limit) {
  // One key per client: "::ffff:10.0.0.1" and "10.0.0.1" are one, so are the addresses of a /64.
  const auto address = http::ClientKey(ip);
  if (!address)
    co_return Fail("not an IP address: " + ip);
  auto judged = Window(*address, limit, RateLimiter::kWindow);
  co_return co_await std::move(judged);
}

Task<Result<Verdict>> SharedWindow::Window(std::string name, size_t limit,
                                           std::chrono::milliseconds window) {
  // Named before the await: g++ 12 miscompiles a braced list in a coroutine's co_await.
  std::vector<std::string> args{key_prefix_ + "ratelimit:" + name, std::to_string(window.count()),
                                std::to_string(limit), NextMember()};
  auto reply = co_await Script(std::string(kWindowScript), window_sha1_, std::move(args), 1);
  if (!reply)
    co_return Fail(reply.error());
  auto n = Integers(*reply, 3);
  if (!n)
    co_return Fail(n.error());
  Verdict v;
  v.admitted = (*n)[0] == 1;
  v.remaining = static_cast<int64_t>(limit) - (*n)[1];
  v.reset = CeilSeconds((*n)[2]);
  v.retry_after = v.admitted ? 0 : std::max<int64_t>(v.reset, 1);
  co_return v;
}

Task<Result<Verdict>> SharedWindow::Bucket(std::string name, int64_t per_minute, int64_t burst) {
  const int64_t interval = 60'000'000 / std::max<int64_t>(per_minute, 1);
  std::vector<std::string> args{key_prefix_ + "ratelimit:" + name, std::to_string(interval),
                                std::to_string(burst)};
  auto reply = co_await Script(std::string(kBucketScript), bucket_sha1_, std::move(args), 1);
  if (!reply)
    co_return Fail(reply.error());
  auto n = Integers(*reply, 4);
  if (!n)
    co_return Fail(n.error());
  Verdict v;
  v.admitted = (*n)[0] == 1;
  v.remaining = (*n)[1];
  v.retry_after = v.admitted ? 0 : std::max<int64_t>(CeilSeconds((*n)[2]), 1);
  v.reset = CeilSeconds((*n)[3]);
  co_return v;
}

Task<Result<int64_t>> SharedWindow::Failure(std::string name, size_t limit,
                                            std::chrono::milliseconds window,
                                            std::chrono::milliseconds lock) {
  std::vector<std::string> args{key_prefix_ + "ratelimit:failures:" + name,
                                key_prefix_ + "ratelimit:lock:" + name,
                                std::to_string(window.count()),
                                std::to_string(limit),
                                std::to_string(lock.count()),
                                NextMember()};
  auto reply = co_await Script(std::string(kFailureScript), failure_sha1_, std::move(args), 2);
  if (!reply)
    co_return Fail(reply.error());
  if (reply->kind != redis::Reply::Kind::kInteger)
    co_return Fail(std::string("unexpected reply from a rate limit script"));
  co_return reply->integer;
}

Task<Result<int64_t>> SharedWindow::Locked(std::string name) {
  std::vector<std::string> command{"PTTL", key_prefix_ + "ratelimit:lock:" + name};
  auto reply = co_await client_->Command(std::move(command), kDeadline);
  if (!reply)
    co_return Fail(reply.error());
  if (reply->kind != redis::Reply::Kind::kInteger)
    co_return Fail(std::string("unexpected reply to PTTL"));
  // -2: no lock; -1 cannot happen (every lock expires), read as none.
  co_return std::max<int64_t>(reply->integer, 0);
}

Task<Result<>> SharedWindow::Forget(std::string name) {
  std::vector<std::string> command{"DEL", key_prefix_ + "ratelimit:failures:" + name};
  auto reply = co_await client_->Command(std::move(command), kDeadline);
  if (!reply)
    co_return Fail(reply.error());
  co_return Result<>{};
}

Task<Verdict> RateLimiter::Admit(std::string ip) {
  if (!shared_ || limit_ == 0)
    co_return Take(ip);
  auto verdict = co_await shared_->Admit(ip, limit_);
  if (verdict)
    co_return *verdict;
  // Fail open: a request is never refused, nor answered 500, because Redis is away.
  WarnFallback(verdict.error());
  co_return Take(ip);
}

void RateLimiter::WarnFallback(const errors::Error& why) {
  {
    std::lock_guard lock(mu_);
    const auto now = now_();
    if (last_warning_ && now - *last_warning_ < std::chrono::minutes(1))
      return;
    last_warning_ = now;
  }
  if (log_ != nullptr)
    log_->Warnf("Shared rate limit unavailable, counting requests in this process: %v", why);
}

}  // namespace middleware
