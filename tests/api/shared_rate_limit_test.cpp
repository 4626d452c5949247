#include <gtest/gtest.h>

#include <functional>

#include "tests/support/api.hpp"
#include "tests/support/process.hpp"
#include "tests/support/redis_server.hpp"

namespace {

using testing_support::ApiServer;
using testing_support::HttpReply;
using testing_support::RedisServer;
using testing_support::Send;

std::string RedisSection(const RedisServer& redis, const std::string& more = "") {
  return "[redis]\nhost = 127.0.0.1\nport = " + std::to_string(redis.Port()) + "\n" + more;
}

HttpReply Health(const ApiServer& server, const std::string& client) {
  return Send(server.Port(), "GET", "/health", "", {}, client);
}

size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

// The whole log line that holds needle; empty when none does.
std::string LineWith(const std::string& log, const std::string& needle) {
  const size_t at = log.find(needle);
  if (at == std::string::npos)
    return "";
  const size_t start = log.rfind('\n', at);
  const size_t begin = start == std::string::npos ? 0 : start + 1;
  return log.substr(begin, log.find('\n', at) - begin);
}

// The answer a client gets past the limit, by a server that keeps the limit itself.
HttpReply RefusedInProcess(const std::string& client) {
  ApiServer alone;
  for (size_t i = 0; i < 60; ++i) {
    if (Health(alone, client).status != 200)
      throw std::runtime_error("a request within the limit was refused");
  }
  return Health(alone, client);
}

TEST(SharedRateLimit, InstancesOnOneRedisShareEachClientsWindow) {
  RedisServer redis;
  ApiServer a(RedisSection(redis)), b(RedisSection(redis));
  const std::string client = "127.0.9.1";

  std::vector<int> refused_at;
  HttpReply refused;
  for (int i = 0; i < 61; ++i) {
    auto reply = Health(i % 2 == 0 ? a : b, client);
    if (reply.status == 429) {
      refused_at.push_back(i);
      refused = reply;
    } else {
      EXPECT_EQ(reply.status, 200) << i << ": " << reply.body;
    }
  }
  EXPECT_EQ(refused_at, std::vector<int>{60});
  // Refused requests are not counted, and do not extend the wait: still 60 entries.
  EXPECT_EQ(Health(b, client).status, 429);
  EXPECT_EQ(redis.Cli({"ZCARD", "kovalta:ratelimit:" + client}), "60");

  // The answer is the one a single instance gives.
  const HttpReply alone = RefusedInProcess(client);
  EXPECT_EQ(refused.status, alone.status);
  EXPECT_EQ(refused.body, alone.body);
  EXPECT_EQ(refused.Header("Content-Type"), alone.Header("Content-Type"));

  // Another address has a window of its own, on either instance.
  EXPECT_EQ(Health(a, "127.0.9.2").status, 200);
  EXPECT_EQ(Health(b, "127.0.9.2").status, 200);
  EXPECT_EQ(redis.Cli({"ZCARD", "kovalta:ratelimit:127.0.9.2"}), "2");

  // Keys expire by themselves, a window after their last admission.
  const int ttl = std::stoi(redis.Cli({"PTTL", "kovalta:ratelimit:" + client}));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 60000);
  EXPECT_EQ(Occurrences(a.Process().Stdout() + b.Process().Stdout(), "Shared rate limit"), 0u);
}

// Behind a proxy, the addresses of one IPv6 /64 share one window across instances; the next /64
// has its own.
TEST(SharedRateLimit, AnIPv6ClientIsCountedByItsSlash64) {
  RedisServer redis;
  const std::string proxy = "127.0.9.9";
  const std::string config = RedisSection(redis, "[app]\ntrusted_proxies = " + proxy + "\n");
  ApiServer a(config), b(config);
  auto health = [&](const ApiServer& server, const std::string& client) {
    return Send(server.Port(), "GET", "/health", "", {{"X-Forwarded-For", client}}, proxy);
  };
  for (int i = 1; i <= 60; ++i) {
    ASSERT_EQ(health(i % 2 == 0 ? a : b, "2001:db8:7:1::" + std::to_string(i)).status, 200) << i;
  }
  EXPECT_EQ(health(a, "2001:db8:7:1:abcd::1").status, 429);
  EXPECT_EQ(health(b, "2001:db8:7:1::1").status, 429);
  EXPECT_EQ(redis.Cli({"ZCARD", "kovalta:ratelimit:2001:db8:7:1::/64"}), "60");
  EXPECT_EQ(health(a, "2001:db8:7:2::1").status, 200);
  EXPECT_EQ(redis.Cli({"ZCARD", "kovalta:ratelimit:2001:db8:7:2::/64"}), "1");
}

TEST(SharedRateLimit, KeyPrefixAndDatabaseFromTheConfiguration) {
  RedisServer redis("limit-pass-0451");
  ApiServer a(RedisSection(redis, "password = limit-pass-0451\ndb = 2\nkey_prefix = shop-a:\n"));
  EXPECT_EQ(Health(a, "127.0.9.3").status, 200);
  EXPECT_EQ(redis.Cli({"ZCARD", "shop-a:ratelimit:127.0.9.3"}, 2), "1");
  EXPECT_EQ(redis.Cli({"DBSIZE"}, 0), "0");
  EXPECT_EQ(a.Process().Stdout().find("limit-pass-0451"), std::string::npos);
}

// Redis gone (stopped) or too slow to answer (frozen): every request is still served, counted in
// the instance's own window, and one warning says so.
TEST(SharedRateLimit, FailsOpenToTheInstancesOwnWindow) {
  struct Case {
    const char* name;
    std::function<void(RedisServer&)> disturb;
  } cases[] = {
      {"stopped", [](RedisServer& r) { r.Stop(); }},
      {"frozen", [](RedisServer& r) { r.Freeze(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer redis("fail-open-pass-77");
    ApiServer server(RedisSection(redis, "password = fail-open-pass-77\n"));
    ASSERT_EQ(Health(server, "127.0.9.4").status, 200);
    c.disturb(redis);

    // A fresh address: Redis never saw it, so only the instance's own count can refuse it.
    for (int i = 0; i < 60; ++i)
      ASSERT_EQ(Health(server, "127.0.9.5").status, 200) << i;
    EXPECT_EQ(Health(server, "127.0.9.5").status, 429);
    EXPECT_EQ(Health(server, "127.0.9.6").status, 200);

    const std::string log = server.Process().Stdout();
    EXPECT_EQ(Occurrences(log, "Shared rate limit unavailable"), 1u) << log;
    EXPECT_NE(LineWith(log, "Shared rate limit unavailable").find(R"("level":"WARN")"),
              std::string::npos);
    EXPECT_EQ(log.find("fail-open-pass-77"), std::string::npos);
    EXPECT_EQ(server.Process().Stderr().find("fail-open-pass-77"), std::string::npos);
    redis.Resume();
  }
}

}  // namespace
