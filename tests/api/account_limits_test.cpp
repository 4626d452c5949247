// The limits that know the account: a bucket per store for signed-in requests, wherever they
// come from; anonymous requests per client address; the account routes per address; failed
// logins per e-mail, which lock that e-mail's logins for a while. Every answer says where it
// stands (RateLimit, RateLimit-Policy), a refusal when to come back (Retry-After).
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "tests/support/api.hpp"
#include "tests/support/process.hpp"
#include "tests/support/redis_server.hpp"

namespace {

using testing_support::ApiServer;
using testing_support::HttpReply;
using testing_support::RedisServer;
using testing_support::Send;
using testing_support::Str;

// Figures small enough to reach, refilled slowly enough (one a minute) that no test depends on
// how fast the server answers.
const std::string kLimits =
    "[rate_limit]\nrequests_per_minute = 3\nstore_requests_per_minute = 1\nstore_burst = 5\n"
    "member_requests_per_minute = 0\nauth_requests_per_minute = 4\nfailed_logins = 3\n"
    "login_lock = 1h\n";

// The error envelope's member of a raw answer.
std::string ErrorField(const HttpReply& r, const std::string& member) {
  boost::system::error_code ec;
  const auto body = boost::json::parse(r.body, ec);
  return ec ? "" : Str(body, "error." + member);
}

HttpReply Get(const ApiServer& api, const std::string& path, const std::string& token,
              const std::string& from) {
  std::map<std::string, std::string> headers;
  if (!token.empty())
    headers["Authorization"] = "Bearer " + token;
  return Send(api.Port(), "GET", path, "", headers, from);
}

HttpReply Login(const ApiServer& api, const std::string& email, const std::string& password,
                const std::string& from) {
  return Send(api.Port(), "POST", "/api/v1/auth/login",
              R"({"email":")" + email + R"(","password":")" + password + R"("})",
              {{"Content-Type", "application/json"}}, from);
}

// A store's requests share one bucket whatever address they come from, and do not use up the
// address's anonymous window; another store has its own bucket. Anonymous requests are counted
// per address.
TEST(AccountLimits, SignedInPerStoreAnonymousPerAddress) {
  ApiServer api(kLimits);
  const std::string shop = api.MerchantToken("bucket-a@example.com", "Bucket A");
  const std::string other = api.MerchantToken("bucket-b@example.com", "Bucket B");

  // Five tills of one shop, each on an address of its own, and the burst is spent.
  for (int i = 0; i < 5; ++i) {
    const auto r = Get(api, "/api/v1/products", shop, "127.0.20." + std::to_string(i + 1));
    ASSERT_EQ(r.status, 200) << i << r.body;
    EXPECT_EQ(r.Header("RateLimit-Policy"), R"("store";q=1;w=60)");
    EXPECT_EQ(r.Header("RateLimit").rfind(R"("store";r=)" + std::to_string(4 - i) + ";t=", 0), 0u)
        << r.Header("RateLimit");
  }
  const auto refused = Get(api, "/api/v1/products", shop, "127.0.20.9");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(ErrorField(refused, "message"), "Rate limit exceeded");
  EXPECT_EQ(ErrorField(refused, "code"), "resource_exhausted");
  const int retry = std::stoi(refused.Header("Retry-After"));
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 60);
  EXPECT_EQ(refused.Header("RateLimit").rfind(R"("store";r=0;t=)", 0), 0u);
  // A change is refused before its body is read or anything written.
  const auto change = Send(
      api.Port(), "POST", "/api/v1/products", R"({"name":"x","price":1})",
      {{"Authorization", "Bearer " + shop}, {"Content-Type", "application/json"}}, "127.0.20.10");
  EXPECT_EQ(change.status, 429);
  // The other shop, from an address the first one used, is served.
  EXPECT_EQ(Get(api, "/api/v1/products", other, "127.0.20.1").status, 200);

  // The signed-in requests above left the address's anonymous window whole: three anonymous
  // requests pass, the fourth is refused, with the address's own figures.
  for (int i = 0; i < 3; ++i) {
    const auto r = Get(api, "/health", "", "127.0.20.1");
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.Header("RateLimit-Policy"), R"("address";q=3;w=60)");
    EXPECT_EQ(r.Header("RateLimit").rfind(R"("address";r=)" + std::to_string(2 - i) + ";t=", 0),
              0u);
  }
  const auto anonymous = Get(api, "/health", "", "127.0.20.1");
  EXPECT_EQ(anonymous.status, 429);
  EXPECT_GE(std::stoi(anonymous.Header("Retry-After")), 1);
  EXPECT_EQ(Get(api, "/health", "", "127.0.20.2").status, 200);
}

// Each member of a store has a bucket of their own, taken before the store's: one member's
// burst is refused without spending the store's, and the other members go on.
TEST(AccountLimits, OneMembersBurstLeavesTheOthersTheirShare) {
  ApiServer api(
      "[rate_limit]\nstore_requests_per_minute = 1\nstore_burst = 10\n"
      "member_requests_per_minute = 1\nmember_burst = 3\n");
  const std::string owner = api.MerchantToken("busy-owner@example.com", "Busy Shop");
  api.SignUpAndLogin("quiet-cashier@example.com");
  api.Database().Query(
      "INSERT INTO store_members (store_id, user_id, role) "
      "SELECT $1, id, 'cashier' FROM users WHERE email = 'quiet-cashier@example.com'",
      pg::Args(Str(testing_support::TokenClaims(owner), "store_id")));
  const auto login = Login(api, "quiet-cashier@example.com", "password123", "127.0.30.9");
  ASSERT_EQ(login.status, 200) << login.body;
  boost::system::error_code ec;
  const std::string cashier = Str(boost::json::parse(login.body, ec), "data.access_token");

  for (int i = 0; i < 3; ++i) {
    const auto r = Get(api, "/api/v1/products", owner, "127.0.30.1");
    ASSERT_EQ(r.status, 200) << i << r.body;
    EXPECT_EQ(r.Header("RateLimit-Policy"), R"("member";q=1;w=60, "store";q=1;w=60)");
  }
  const auto refused = Get(api, "/api/v1/products", owner, "127.0.30.1");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(ErrorField(refused, "details"),
            "too many requests for this member; try again after Retry-After seconds");
  EXPECT_EQ(refused.Header("RateLimit").rfind(R"("member";r=0;t=)", 0), 0u)
      << refused.Header("RateLimit");
  EXPECT_GE(std::stoi(refused.Header("Retry-After")), 1);

  // The cashier is served, from a store's bucket the refusal did not touch: 10 - 3 - 1 left.
  const auto served = Get(api, "/api/v1/products", cashier, "127.0.30.2");
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_NE(served.Header("RateLimit").find(R"("store";r=6;t=)"), std::string::npos)
      << served.Header("RateLimit");
}

// The account routes have a window of their own per address, within the anonymous one.
TEST(AccountLimits, AccountRoutesPerAddress) {
  ApiServer api("[rate_limit]\nauth_requests_per_minute = 2\n");
  auto forgot = [&](const std::string& from) {
    return Send(api.Port(), "POST", "/api/v1/auth/forgot-password",
                R"({"email":"nobody@example.com"})", {{"Content-Type", "application/json"}}, from);
  };
  for (int i = 0; i < 2; ++i) {
    const auto r = forgot("127.0.21.1");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("RateLimit-Policy"), R"("address";q=60;w=60, "account";q=2;w=60)");
  }
  const auto refused = forgot("127.0.21.1");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(ErrorField(refused, "message"), "Rate limit exceeded");
  EXPECT_FALSE(refused.Header("Retry-After").empty());
  EXPECT_EQ(forgot("127.0.21.2").status, 200);
  // Other anonymous routes of that address are not held back by it.
  EXPECT_EQ(Get(api, "/health", "", "127.0.21.1").status, 200);
}

// Failed logins of one e-mail, from any addresses: at the limit its logins stop for the lock's
// time, the right password included; another account logs in; a success before the limit
// starts the count again.
TEST(AccountLimits, FailedLoginsLockTheEmail) {
  ApiServer api(kLimits);
  api.SignUpAndLogin("locked@example.com");
  api.SignUpAndLogin("spared@example.com");

  // Each attempt from an address of its own: the e-mail is what is counted.
  int next = 1;
  auto from = [&next] { return "127.0.22." + std::to_string(next++); };
  // Two failures, a success, two more failures: the success forgot the first two.
  for (const char* password : {"wrong-1", "wrong-2", "password123", "wrong-3", "wrong-4"}) {
    const auto r = Login(api, "locked@example.com", password, from());
    EXPECT_EQ(r.status, std::string(password) == "password123" ? 200 : 401) << password;
  }
  // The third failure in a row, in another spelling of the address.
  EXPECT_EQ(Login(api, "Locked@Example.com", "wrong-5", from()).status, 401);
  for (const char* password : {"password123", "wrong-6"}) {
    const auto r = Login(api, "locked@example.com", password, from());
    EXPECT_EQ(r.status, 429) << password;
    EXPECT_EQ(ErrorField(r, "message"), "Too many failed logins");
    const int retry = std::stoi(r.Header("Retry-After"));
    EXPECT_GT(retry, 3000);
    EXPECT_LE(retry, 3600);
  }
  EXPECT_EQ(Login(api, "spared@example.com", "password123", from()).status, 200);
}

// With Redis, instances share the store's bucket and the login lock.
TEST(AccountLimits, SharedThroughRedis) {
  RedisServer redis;
  const std::string config =
      kLimits + "[redis]\nhost = 127.0.0.1\nport = " + std::to_string(redis.Port()) + "\n";
  ApiServer a(config);
  ApiServer b(a.Database().Server(), a.Database().Name(), config);
  const std::string shop = a.MerchantToken("shared-bucket@example.com", "Shared Bucket");
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Get(i % 2 == 0 ? a : b, "/api/v1/products", shop, "127.0.23.1").status, 200) << i;
  }
  EXPECT_EQ(Get(b, "/api/v1/products", shop, "127.0.23.2").status, 429);
  EXPECT_EQ(Get(a, "/api/v1/products", shop, "127.0.23.3").status, 429);

  a.SignUpAndLogin("shared-lock@example.com");
  EXPECT_EQ(Login(a, "shared-lock@example.com", "no-1", "127.0.23.4").status, 401);
  EXPECT_EQ(Login(b, "shared-lock@example.com", "no-2", "127.0.23.5").status, 401);
  EXPECT_EQ(Login(a, "shared-lock@example.com", "no-3", "127.0.23.6").status, 401);
  EXPECT_EQ(Login(b, "shared-lock@example.com", "password123", "127.0.23.7").status, 429);
  // No e-mail is kept in the clear.
  EXPECT_EQ(redis.Cli({"KEYS", "*shared-lock*"}), "");
  EXPECT_EQ(a.Process().Stdout().find("Shared rate limit unavailable"), std::string::npos);
}

}  // namespace
