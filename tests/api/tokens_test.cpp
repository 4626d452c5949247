// Tokens end with the account: a new password, a reset, a deactivation or a deletion ends every
// token issued before it. Refresh tokens rotate, and a spent one presented again ends every
// token of its login, access tokens included.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <regex>
#include <vector>

#include "pkg/jwt/jwt.hpp"
#include "tests/support/api.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const std::string kPassword = "password123";
const std::string kNewPassword = "password456";

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Credentials(const std::string& email, const std::string& password) {
  return R"({"email":")" + email + R"(","password":")" + password + R"("})";
}

void ExpectError(const ApiServer::Reply& r, int status, const std::string& message,
                 const std::string& details, const std::string& what) {
  EXPECT_EQ(r.status, status) << what << ": " << r.body;
  EXPECT_EQ(At(r.json, "success"), boost::json::value(false)) << what << ": " << r.body;
  EXPECT_EQ(Str(r.json, "error.message"), message) << what << ": " << r.body;
  EXPECT_EQ(Str(r.json, "error.details"), details) << what << ": " << r.body;
}

// What the token check answers for a token whose account no longer stands as it did.
void ExpectTokenRefused(const ApiServer::Reply& r, const std::string& what) {
  ExpectError(r, 401, "Invalid or expired token", "token is no longer valid", what);
}

struct Session {
  std::string access, refresh;
};

Session SessionOf(const ApiServer::Reply& login) {
  return {Str(login.json, "data.access_token"), Str(login.json, "data.refresh_token")};
}

class AccountTokensTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    outbox = MakeTempDir();
    // The account is read on every request, so the next request sees a change.
    server =
        new ApiServer("[jwt]\naccount_check_seconds = 0\n[mail]\noutbox_dir = " + outbox +
                      "\nfrom = shop@kovalta.test\nreset_url = https://app.test/reset?token=\n");
  }
  static void TearDownTestSuite() { delete server; }

  static ApiServer::Reply Call(const std::string& m, const std::string& p,
                               const std::string& b = "", const std::string& t = "") {
    return server->Call(m, p, b, t);
  }
  static ApiServer::Reply Login(const std::string& email, const std::string& password = kPassword) {
    return Call("POST", "/api/v1/auth/login", Credentials(email, password));
  }
  static ApiServer::Reply Refresh(const std::string& refresh_token) {
    return Call("POST", "/api/v1/auth/refresh", R"({"refresh_token":")" + refresh_token + "\"}");
  }
  // A request of the catalogue, which needs the store the token carries.
  static ApiServer::Reply CreateProduct(const std::string& access) {
    return Call("POST", "/api/v1/products", R"({"name":"Probe","price":1,"stock_quantity":1})",
                access);
  }

  // The reset token of the last message the outbox holds for email.
  static std::string ResetToken(const std::string& email) {
    std::string token;
    for (const auto& file : OutboxFiles(outbox)) {
      const std::string mail = ReadFile(file);
      std::smatch m;
      if (mail.find("To: " + email + "\r\n") != std::string::npos &&
          std::regex_search(mail, m, std::regex(R"(reset\?token=([0-9a-f]{64}))"))) {
        token = m[1];
      }
    }
    return token;
  }

  static inline ApiServer* server = nullptr;
  static inline std::string outbox;
};

// Each end of an account, with two sessions open: one from before the store was set up, one
// carrying the store. Both sessions' access and refresh tokens stop working; what a new login
// answers depends on the end.
TEST_F(AccountTokensTest, EveryEndOfAnAccountEndsEveryTokenIssuedBefore) {
  using Action = std::function<void(const std::string& email, const Session& s)>;
  const Action change_password = [](const std::string&, const Session& s) {
    const auto r = Call(
        "POST", "/api/v1/change-password",
        R"({"current_password":")" + kPassword + R"(","new_password":")" + kNewPassword + "\"}",
        s.access);
    ASSERT_EQ(r.status, 200) << r.body;
  };
  const Action reset_password = [](const std::string& email, const Session&) {
    ASSERT_EQ(Call("POST", "/api/v1/auth/forgot-password", R"({"email":")" + email + "\"}").status,
              200);
    const std::string token = ResetToken(email);
    ASSERT_FALSE(token.empty());
    const auto r = Call("POST", "/api/v1/auth/reset-password",
                        R"({"token":")" + token + R"(","new_password":")" + kNewPassword + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
  };
  const auto sql = [](const std::vector<std::string>& statements) {
    return [statements](const std::string& email, const Session&) {
      for (const auto& s : statements)
        server->Database().Query(s, pg::Args(email));
    };
  };
  const std::string where = " WHERE email = $1";
  const std::string owner = "(SELECT id FROM users WHERE email = $1)";
  struct Case {
    const char* name;
    Action end;
    std::string login_password;
    int login_status;
    std::string login_message, login_details;
    int refresh_status;
    std::string refresh_details;
  } cases[] = {
      {"password changed", change_password, kNewPassword, 200, "", "", 401, "invalid token"},
      {"password reset", reset_password, kNewPassword, 200, "", "", 401, "invalid token"},
      {"deactivated", sql({"UPDATE users SET is_active = false" + where}), kPassword, 403,
       "Login failed", "account is deactivated", 403, "account is deactivated"},
      {"deactivated, then active again",
       sql({"UPDATE users SET is_active = false" + where,
            "UPDATE users SET is_active = true" + where}),
       kPassword, 200, "", "", 401, "invalid token"},
      {"deleted", sql({"UPDATE users SET deleted_at = now()" + where}), kPassword, 401,
       "Invalid credentials", "invalid credentials", 401, "invalid token"},
      {"removed", sql({"DELETE FROM stores WHERE user_id = " + owner, "DELETE FROM users" + where}),
       kPassword, 401, "Invalid credentials", "invalid credentials", 401, "invalid token"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = "ends" + std::to_string(n++) + "@example.com";
    const auto signed_up = server->SignUpAndLogin(email);
    const Session before_store{std::string(signed_up.at("access_token").as_string()),
                               std::string(signed_up.at("refresh_token").as_string())};
    ASSERT_EQ(Call("POST", "/api/v1/setup/store", R"({"name":"Ends Shop","currency":"NGN"})",
                   before_store.access)
                  .status,
              201);
    const Session with_store = SessionOf(Login(email));
    ASSERT_EQ(Call("GET", "/api/v1/profile", "", before_store.access).status, 200);
    ASSERT_EQ(Call("GET", "/api/v1/products", "", with_store.access).status, 200);

    c.end(email, before_store);

    ExpectTokenRefused(Call("GET", "/api/v1/profile", "", before_store.access), "profile");
    ExpectTokenRefused(CreateProduct(with_store.access), "product");
    ExpectTokenRefused(Call("GET", "/api/v1/products", "", with_store.access), "products");
    for (const auto& s : {before_store, with_store}) {
      ExpectError(Refresh(s.refresh), c.refresh_status, "Invalid token", c.refresh_details,
                  "refresh");
    }

    const auto login = Login(email, c.login_password);
    if (c.login_status != 200) {
      ExpectError(login, c.login_status, c.login_message, c.login_details, "login");
      continue;
    }
    ASSERT_EQ(login.status, 200) << login.body;
    // A new login is of the account's new generation, and works.
    EXPECT_GT(TokenClaims(Str(login.json, "data.access_token")).at("gen").as_int64(), 0);
    EXPECT_EQ(CreateProduct(Str(login.json, "data.access_token")).status, 201);
    EXPECT_EQ(Refresh(Str(login.json, "data.refresh_token")).status, 200);
  }
}

TEST_F(AccountTokensTest, RefreshRotatesAndASpentTokenRevokesItsFamily) {
  const auto signed_up = server->SignUpAndLogin("rotate@example.com");
  const Session first{std::string(signed_up.at("access_token").as_string()),
                      std::string(signed_up.at("refresh_token").as_string())};
  const Session other_login = SessionOf(Login("rotate@example.com"));

  // Each refresh answers as a login does, with a new refresh token; the old one is spent.
  std::vector<std::string> chain{first.refresh};
  std::vector<std::string> accesses{first.access};
  for (int i = 0; i < 3; ++i) {
    const auto r = Refresh(chain.back());
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> keys;
    for (const auto& kv : At(r.json, "data").as_object())
      keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "expires_in", "refresh_token",
                                              "stores", "user"}));
    EXPECT_EQ(Str(r.json, "data.user.email"), "rotate@example.com");
    EXPECT_EQ(Call("GET", "/api/v1/profile", "", Str(r.json, "data.access_token")).status, 200);
    accesses.push_back(Str(r.json, "data.access_token"));
    chain.push_back(Str(r.json, "data.refresh_token"));
    EXPECT_NE(chain.back(), chain[chain.size() - 2]);
  }
  auto family = server->Database().Query(R"(
      SELECT count(*), count(spent_at), count(revoked_at), count(DISTINCT family_id)
      FROM refresh_tokens r
      JOIN users u ON u.id = r.user_id
      WHERE u.email = 'rotate@example.com')");
  EXPECT_EQ(family.Int(0, 0), 5);  // two logins, three refreshes
  EXPECT_EQ(family.Int(0, 1), 3);
  EXPECT_EQ(family.Int(0, 2), 0);
  EXPECT_EQ(family.Int(0, 3), 2);
  // Every token of a login names its family, at the family's first generation.
  for (const auto& token : {first.access, first.refresh, accesses.back(), chain.back()}) {
    const auto claims = TokenClaims(token);
    EXPECT_EQ(claims.at("fam"), TokenClaims(first.access).at("fam"));
    EXPECT_EQ(claims.at("fgen").as_int64(), 0);
  }
  EXPECT_NE(TokenClaims(other_login.access).at("fam"), TokenClaims(first.access).at("fam"));

  // A spent token presented again: refused, and every token of its family with it, the access
  // tokens at once.
  ExpectError(Refresh(chain[1]), 401, "Invalid token", "invalid token", "spent token");
  for (const auto& access : accesses)
    ExpectTokenRefused(Call("GET", "/api/v1/profile", "", access), "an access token of the family");
  ExpectError(Refresh(chain.back()), 401, "Invalid token", "invalid token", "its family");
  ExpectError(Refresh(chain.front()), 401, "Invalid token", "invalid token", "first token");
  ASSERT_TRUE(server->Process().WaitForStdout("Spent refresh token presented again"));
  // Another login of the same account is another family: its tokens keep working.
  EXPECT_EQ(Call("GET", "/api/v1/profile", "", other_login.access).status, 200);
  const auto refreshed = Refresh(other_login.refresh);
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(Call("GET", "/api/v1/profile", "", Str(refreshed.json, "data.access_token")).status,
            200);
  // And a new login works.
  EXPECT_EQ(
      Call("GET", "/api/v1/profile", "", SessionOf(Login("rotate@example.com")).access).status,
      200);
}

// One token sent by several clients at once: the refreshes take turns, one wins, and the others
// find it spent, which revokes what the winner got.
TEST_F(AccountTokensTest, ConcurrentRefreshesOfOneTokenIssueOneAndRevokeIt) {
  server->SignUpAndLogin("twice@example.com");
  const Session s = SessionOf(Login("twice@example.com"));
  std::vector<std::future<ApiServer::Reply>> calls;
  calls.reserve(4);
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [&s] { return Refresh(s.refresh); }));
  std::vector<std::string> issued;
  for (auto& f : calls) {
    const auto r = f.get();
    if (r.status == 200) {
      issued.push_back(Str(r.json, "data.refresh_token"));
    } else {
      ExpectError(r, 401, "Invalid token", "invalid token", "losing refresh");
    }
  }
  ASSERT_EQ(issued.size(), 1u);
  ExpectError(Refresh(issued.front()), 401, "Invalid token", "invalid token", "winner's token");
  ExpectTokenRefused(Call("GET", "/api/v1/profile", "", s.access), "the login's access token");
}

// Access tokens issued before generations existed count as the first generation: they keep
// working until the account's first change. Refresh tokens of that time name no row.
TEST_F(AccountTokensTest, TokensFromBeforeGenerations) {
  const auto data = server->SignUpAndLogin("legacy@example.com");
  const std::string uid(
      TokenClaims(std::string(data.at("access_token").as_string())).at("user_id").as_string());
  const std::string exp = std::to_string(Now() + 600);
  const std::string access =
      jwt::SignHS256(R"({"user_id":")" + uid +
                         R"(","store_id":"","email":"legacy@example.com","exp":)" + exp + "}",
                     "api-test-key");
  const std::string refresh = jwt::SignHS256(
      R"({"user_id":")" + uid + R"(","typ":"refresh","exp":)" + exp + "}", "api-test-key");
  ASSERT_EQ(Call("GET", "/api/v1/profile", "", access).status, 200);
  ExpectError(Refresh(refresh), 401, "Invalid token", "invalid token", "old refresh token");

  ASSERT_EQ(
      Call("POST", "/api/v1/change-password",
           R"({"current_password":")" + kPassword + R"(","new_password":")" + kNewPassword + "\"}",
           access)
          .status,
      200);
  ExpectTokenRefused(Call("GET", "/api/v1/profile", "", access), "after the change");
}

// Refresh tokens are kept a day past their expiry (a spent one presented until then is still
// recognised), then swept, at start and hourly.
TEST_F(AccountTokensTest, ExpiredRefreshTokensAreSwept) {
  server->SignUpAndLogin("sweep@example.com");
  const std::string insert = R"(
      WITH family AS (
        INSERT INTO token_families (id, user_id)
        SELECT gen_random_uuid(), id
        FROM users
        WHERE email = 'sweep@example.com'
        RETURNING id, user_id
      )
      INSERT INTO refresh_tokens (token_hash, user_id, family_id, expires_at)
      SELECT $1, user_id, id, now() - $2::interval
      FROM family)";
  server->Database().Query(insert, pg::Args(std::string(64, 'a'), "2 days"));
  server->Database().Query(insert, pg::Args(std::string(64, 'b'), "1 hour"));
  server->KillAndRestart();
  const auto count = [](char c) {
    return server->Database()
        .Query("SELECT count(*) FROM refresh_tokens WHERE token_hash = $1",
               pg::Args(std::string(64, c)))
        .Int(0, 0);
  };
  // The family left without a token goes with it; the login's and 'b''s stay.
  const auto families = [] {
    return server->Database().Query(R"(
        SELECT count(*),
               count(*) FILTER (WHERE NOT EXISTS (
                 SELECT 1
                 FROM refresh_tokens AS r
                 WHERE r.family_id = f.id))
        FROM token_families AS f
        JOIN users AS u
          ON u.id = f.user_id
        WHERE u.email = 'sweep@example.com')");
  };
  EXPECT_TRUE(Eventually([&] { return count('a') == 0 && families().Int(0, 0) == 2; }, 30s));
  EXPECT_EQ(count('b'), 1);
  EXPECT_EQ(families().Int(0, 1), 0);
}

// With a lifetime, the token check trusts what it read of an account for that long: a change
// made outside this process (here, by SQL) is seen once the lifetime has passed, and a change
// this process makes is seen at once.
TEST(AccountCheckLifetime, ChangeElsewhereIsSeenWithinTheLifetime) {
  ApiServer api("[jwt]\naccount_check_seconds = 1\n");
  const std::string token(
      api.SignUpAndLogin("lifetime@example.com").at("access_token").as_string());
  ASSERT_EQ(api.Call("GET", "/api/v1/profile", "", token).status, 200);
  api.Database().Query("UPDATE users SET is_active = false WHERE email = 'lifetime@example.com'");
  EXPECT_TRUE(
      Eventually([&] { return api.Call("GET", "/api/v1/profile", "", token).status == 401; }, 15s));
}

TEST(AccountCheckLifetime, ChangeMadeHereIsSeenAtOnce) {
  // A lifetime no test outlasts: only this process's own change can end the token.
  ApiServer api("[jwt]\naccount_check_seconds = 3600\n");
  const std::string kept(api.SignUpAndLogin("kept@example.com").at("access_token").as_string());
  const std::string changed(
      api.SignUpAndLogin("changed@example.com").at("access_token").as_string());
  ASSERT_EQ(api.Call("GET", "/api/v1/profile", "", kept).status, 200);
  ASSERT_EQ(api.Call("GET", "/api/v1/profile", "", changed).status, 200);

  // Read a moment ago and trusted for the lifetime: the request reads no row.
  api.Database().Query("UPDATE users SET is_active = false WHERE email = 'kept@example.com'");
  EXPECT_EQ(api.Call("GET", "/api/v1/profile", "", kept).status, 200);

  ASSERT_EQ(api.Call("POST", "/api/v1/change-password",
                     R"({"current_password":")" + kPassword + R"(","new_password":")" +
                         kNewPassword + "\"}",
                     changed)
                .status,
            200);
  ExpectTokenRefused(api.Call("GET", "/api/v1/profile", "", changed), "after the change");
}

}  // namespace

// A spent refresh token presented again ends its family's access tokens at once in the process
// that saw it, however long the token check may trust what it read; another process sharing the
// database sees it within its own lifetime. Another login of the account keeps working in both.
TEST(AccountCheckLifetime, ReusedRefreshTokenEndsItsFamilyAccessTokens) {
  ApiServer api("[jwt]\naccount_check_seconds = 3600\n");
  ApiServer other(api.Database().Server(), api.Database().Name(),
                  "[jwt]\naccount_check_seconds = 1\n");
  const auto stolen = api.SignUpAndLogin("stolen@example.com");
  const std::string access(stolen.at("access_token").as_string());
  const std::string refresh(stolen.at("refresh_token").as_string());
  const auto second =
      api.Call("POST", "/api/v1/auth/login", Credentials("stolen@example.com", kPassword));
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string kept = Str(second.json, "data.access_token");
  for (ApiServer* s : {&api, &other}) {
    ASSERT_EQ(s->Call("GET", "/api/v1/profile", "", access).status, 200);
    ASSERT_EQ(s->Call("GET", "/api/v1/profile", "", kept).status, 200);
  }

  const auto rotated =
      api.Call("POST", "/api/v1/auth/refresh", R"({"refresh_token":")" + refresh + "\"}");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const std::string rotated_access = Str(rotated.json, "data.access_token");
  ASSERT_EQ(api.Call("GET", "/api/v1/profile", "", rotated_access).status, 200);
  ExpectError(api.Call("POST", "/api/v1/auth/refresh", R"({"refresh_token":")" + refresh + "\"}"),
              401, "Invalid token", "invalid token", "spent token");

  for (const auto& token : {access, rotated_access})
    ExpectTokenRefused(api.Call("GET", "/api/v1/profile", "", token), "here, at once");
  EXPECT_EQ(api.Call("GET", "/api/v1/profile", "", kept).status, 200);
  for (const auto& token : {access, rotated_access}) {
    EXPECT_TRUE(Eventually(
        [&] { return other.Call("GET", "/api/v1/profile", "", token).status == 401; }, 15s));
  }
  EXPECT_EQ(other.Call("GET", "/api/v1/profile", "", kept).status, 200);
}
