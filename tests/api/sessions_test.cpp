// An account's sessions: each login (its family of refresh tokens) is listed while it can still
// be refreshed, with where it was last used from, and can be ended from any of them; ending one
// stops its access and refresh tokens at once here, and within the token check's lifetime on
// other instances.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/api.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// A device: the address its proxy forwards and the user agent it sends.
struct Device {
  std::string address, agent;
  [[nodiscard]] std::map<std::string, std::string> Headers() const {
    return {{"X-Forwarded-For", address}, {"User-Agent", agent}};
  }
};

const Device kPhone{"203.0.113.7", "KovaltaPOS/2.1 (Android 14)"};
const Device kLaptop{"198.51.100.23", "Mozilla/5.0 (X11; Linux x86_64) Firefox/133.0"};

struct Tokens {
  std::string access, refresh;
  [[nodiscard]] std::string Family() const { return Str(TokenClaims(access), "fam"); }
};

class Sessions : public ::testing::Test {
 protected:
  // The loopback addresses the tests call from are a trusted proxy, whose X-Forwarded-For names
  // the client; what the token check read of an account is trusted for an hour, so only this
  // process's own change can end a token within a test.
  static void SetUpTestSuite() {
    server = new ApiServer(
        "[jwt]\naccount_check_seconds = 3600\n[app]\ntrusted_proxies = 127.0.0.0/8\n");
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  static Tokens TokensOf(const ApiServer::Reply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return {Str(r.json, "data.access_token"), Str(r.json, "data.refresh_token")};
  }
  static Tokens Login(const std::string& email, const Device& from) {
    return TokensOf(server->Call("POST", "/api/v1/auth/login",
                                 R"({"email":")" + email + R"(","password":"password123"})", "",
                                 from.Headers()));
  }
  static ApiServer::Reply Refresh(const std::string& refresh, const Device& from = kPhone) {
    return server->Call("POST", "/api/v1/auth/refresh", R"({"refresh_token":")" + refresh + "\"}",
                        "", from.Headers());
  }
  static ApiServer::Reply List(const std::string& access) {
    return server->Call("GET", "/api/v1/auth/sessions", "", access);
  }
  // The listed sessions by id.
  static std::map<std::string, boost::json::object> Listed(const std::string& access) {
    const auto r = List(access);
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, boost::json::object> out;
    for (const auto& s : At(r.json, "data").as_array())
      out[Str(s, "id")] = s.as_object();
    return out;
  }
  static ApiServer::Reply End(const std::string& access, const std::string& id) {
    return server->Call("DELETE", "/api/v1/auth/sessions/" + id, "", access);
  }
  static int Profile(const std::string& access) {
    return server->Call("GET", "/api/v1/profile", "", access).status;
  }

  static inline ApiServer* server = nullptr;
};

TEST_F(Sessions, TheLiveSessionsAreListedWithTheirClientAndTheCurrentOneMarked) {
  const std::string store =
      Str(TokenClaims(server->MerchantToken("listed@example.com", "Listed Shop")), "store_id");
  const Tokens phone = Login("listed@example.com", kPhone);
  Tokens laptop = Login("listed@example.com", kLaptop);
  server->SignUpAndLogin("stranger@example.com");

  auto listed = Listed(phone.access);
  // The phone, the laptop, and the two logins of the set-up (of which the one before the store
  // acts for none).
  ASSERT_EQ(listed.size(), 4u);
  const struct {
    const Tokens& tokens;
    const Device& device;
    bool current;
  } devices[] = {{phone, kPhone, true}, {laptop, kLaptop, false}};
  for (const auto& d : devices) {
    SCOPED_TRACE(d.device.agent);
    const boost::json::object& s = listed.at(d.tokens.Family());
    EXPECT_EQ(Str(s, "client_address"), d.device.address);
    EXPECT_EQ(Str(s, "user_agent"), d.device.agent);
    EXPECT_EQ(Str(s, "store_id"), store);
    EXPECT_EQ(s.at("current"), boost::json::value(d.current));
    EXPECT_EQ(Str(s, "last_used_at"), Str(s, "created_at"));
  }

  // A refresh keeps the session and records where it came from and when.
  const Device moved{"198.51.100.99", kLaptop.agent};
  const Tokens next = TokensOf(Refresh(laptop.refresh, moved));
  EXPECT_EQ(next.Family(), laptop.Family());
  listed = Listed(next.access);
  ASSERT_EQ(listed.size(), 4u);
  const boost::json::object& refreshed = listed.at(laptop.Family());
  EXPECT_EQ(Str(refreshed, "client_address"), moved.address);
  EXPECT_NE(Str(refreshed, "last_used_at"), Str(refreshed, "created_at"));
  EXPECT_EQ(refreshed.at("current"), boost::json::value(true));
  EXPECT_EQ(listed.at(phone.Family()).at("current"), boost::json::value(false));
  laptop = next;

  // A family revoked for a reused token is no session any more.
  EXPECT_EQ(Refresh(phone.refresh).status, 200);
  EXPECT_EQ(Refresh(phone.refresh).status, 401);
  listed = Listed(laptop.access);
  EXPECT_EQ(listed.size(), 3u);
  EXPECT_FALSE(listed.contains(phone.Family()));
}

TEST_F(Sessions, WhatAClientSendsIsKeptWithinBounds) {
  server->SignUpAndLogin("agents@example.com");
  // Only printable ASCII is kept of the agent, at most 256 characters of it.
  const Tokens tokens =
      Login("agents@example.com", {"192.0.2.1", "Caf\xC3\xA9/1.0 " + std::string(600, 'x')});
  const auto listed = Listed(tokens.access);
  const std::string agent = Str(listed.at(tokens.Family()), "user_agent");
  EXPECT_EQ(agent.size(), 256u);
  EXPECT_EQ(agent.substr(0, 12),
            "Caf?"
            "?/1.0 xx");

  // However many logins there are, the list holds the 100 most recently used.
  server->Database().Query(R"(
      WITH families AS (
        INSERT INTO token_families (id, user_id, account_generation, last_used_at)
        SELECT gen_random_uuid(), u.id, u.token_generation, now() - interval '1 hour'
        FROM users AS u, generate_series(1, 120)
        WHERE u.email = 'agents@example.com'
        RETURNING id, user_id
      )
      INSERT INTO refresh_tokens (token_hash, user_id, family_id, expires_at)
      SELECT md5(id::text) || md5(user_id::text), user_id, id, now() + interval '1 day'
      FROM families)");
  const auto many = Listed(tokens.access);
  EXPECT_EQ(many.size(), 100u);
  EXPECT_TRUE(many.contains(tokens.Family()));
}

TEST_F(Sessions, EndingASessionStopsItsTokensAtOnce) {
  server->SignUpAndLogin("ender@example.com");
  server->SignUpAndLogin("stranger2@example.com");
  const Tokens phone = Login("ender@example.com", kPhone);
  const Tokens laptop = Login("ender@example.com", kLaptop);
  const Tokens stranger = Login("stranger2@example.com", kLaptop);
  ASSERT_EQ(Profile(laptop.access), 200);

  const auto ended = End(phone.access, laptop.Family());
  ASSERT_EQ(ended.status, 200) << ended.body;
  EXPECT_EQ(Str(ended.json, "data.message"), "Session ended");
  // At once, though the token check trusts what it read of the account for an hour.
  const auto refused = server->Call("GET", "/api/v1/profile", "", laptop.access);
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(Str(refused.json, "error.message"), "Invalid or expired token");
  EXPECT_EQ(Refresh(laptop.refresh).status, 401);
  EXPECT_EQ(Profile(phone.access), 200);
  EXPECT_FALSE(Listed(phone.access).contains(laptop.Family()));

  struct Case {
    const char* name;
    std::string id;
  } cases[] = {
      {"ended already", laptop.Family()},
      {"another account's", stranger.Family()},
      {"no session's id", "00000000-0000-4000-8000-000000000000"},
      {"not an id", "not-an-id"},
  };
  for (const Case& c : cases) {
    const auto r = End(phone.access, c.id);
    EXPECT_EQ(r.status, 404) << c.name << ": " << r.body;
    EXPECT_EQ(Str(r.json, "error.message"), "Session not found") << c.name;
  }
  // The other account's session was left alone.
  EXPECT_EQ(Profile(stranger.access), 200);
  EXPECT_EQ(Refresh(stranger.refresh).status, 200);
}

TEST_F(Sessions, LogoutEndsTheCurrentSessionOnly) {
  server->SignUpAndLogin("leaving@example.com");
  const Tokens phone = Login("leaving@example.com", kPhone);
  const Tokens laptop = Login("leaving@example.com", kLaptop);

  const auto out = server->Call("POST", "/api/v1/auth/logout", "", phone.access);
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(Profile(phone.access), 401);
  EXPECT_EQ(Refresh(phone.refresh).status, 401);
  EXPECT_EQ(server->Call("POST", "/api/v1/auth/logout", "", phone.access).status, 401);
  EXPECT_EQ(Profile(laptop.access), 200);
  const auto listed = Listed(laptop.access);
  EXPECT_FALSE(listed.contains(phone.Family()));
  EXPECT_TRUE(listed.contains(laptop.Family()));
}

}  // namespace

// Another instance sharing the database stops an ended session's access token within its own
// lifetime of what it read.
TEST(SessionsElsewhere, AnEndedSessionStopsOnAnotherInstanceWithinItsLifetime) {
  ApiServer api("[jwt]\naccount_check_seconds = 3600\n");
  ApiServer other(api.Database().Server(), api.Database().Name(),
                  "[jwt]\naccount_check_seconds = 1\n");
  const auto first = api.SignUpAndLogin("roaming@example.com");
  const std::string access(first.at("access_token").as_string());
  const auto second = api.Call("POST", "/api/v1/auth/login",
                               R"({"email":"roaming@example.com","password":"password123"})");
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string kept = Str(second.json, "data.access_token");
  ASSERT_EQ(other.Call("GET", "/api/v1/profile", "", access).status, 200);

  ASSERT_EQ(api.Call("POST", "/api/v1/auth/logout", "", access).status, 200);
  EXPECT_EQ(api.Call("GET", "/api/v1/profile", "", access).status, 401);
  EXPECT_TRUE(Eventually(
      [&] { return other.Call("GET", "/api/v1/profile", "", access).status == 401; }, 15s));
  EXPECT_EQ(other.Call("GET", "/api/v1/profile", "", kept).status, 200);
}
