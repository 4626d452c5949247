/*
 * Drives the account routes of a running server over HTTP: sign-up, login, refresh, password
 * reset, profile, store setup and settings. Answers are checked down to the error texts, and where
 * an answer cannot show the effect, the test looks in the database, the mail outbox, the log or
 * the metrics. One server, with its database and outbox, serves the whole suite, so the tests use
 * e-mail addresses of their own and measure shared things (log, outbox, counters) against a
 * reading taken before. Accounts made by SignUpAndLogin have the password "password123". Tokens no
 * login would give out are forged with jwt::SignHS256.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include <boost/json/serialize.hpp>

#include "pkg/jwt/jwt.hpp"
#include "tests/support/api.hpp"

namespace {

using testing_support::ApiServer;
using testing_support::At;
using testing_support::OutboxFiles;
using testing_support::Str;
using testing_support::TokenClaims;

// Whole seconds since 1970, the unit of a JWT's exp, so a forged token can be dated a little
// before or after the present.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The helpers and the state are static, so the captureless lambdas in the tests can use them, and
// the server outlives each single test. Rows written by one test are still there for the next.
class AccountsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory has to exist before the server starts, because its path is part of the
    // configuration. The reset token is appended to reset_url, which is why that ends in "token=".
    outbox = testing_support::MakeTempDir();
    server =
        new ApiServer("[mail]\noutbox_dir = " + outbox +
                      "\nfrom = shop@kovalta.test\nreset_url = https://app.test/reset?token=\n");
  }
  static void TearDownTestSuite() { delete server; }

  static ApiServer::Reply Call(const std::string& m, const std::string& p,
                               const std::string& b = "", const std::string& t = "") {
    return server->Call(m, p, b, t);
  }
  // Checks a refusal's whole envelope: status, success false, both error texts and no data. The
  // checks are EXPECTs, so a table of cases runs to its end after a mismatch, and the body is
  // printed to tell which case it was.
  static void ExpectError(const ApiServer::Reply& r, int status, const std::string& message,
                          const std::string& details) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(At(r.json, "success"), boost::json::value(false)) << r.body;
    EXPECT_EQ(Str(r.json, "error.message"), message) << r.body;
    EXPECT_EQ(Str(r.json, "error.details"), details) << r.body;
    EXPECT_TRUE(At(r.json, "data").is_null());
  }

  static inline ApiServer* server = nullptr;
  static inline std::string outbox;
};

TEST_F(AccountsTest, SignUp) {
  const auto ok =
      Call("POST", "/api/v1/auth/signup",
           R"({"email":"Ada@Example.com","password":"password123","first_name":"Ada"})");
  ASSERT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(Str(ok.json, "data.message"), "Registration successful. Please login to continue.");
  EXPECT_EQ(Str(ok.json, "data.user.email"), "Ada@Example.com");
  EXPECT_EQ(Str(ok.json, "data.user.role"), "customer");
  EXPECT_EQ(At(ok.json, "data.user.is_active"), boost::json::value(true));
  // The word itself must be missing from the answer, which rules out the password, its hash and
  // even a field named after either.
  EXPECT_EQ(ok.body.find("password"), std::string::npos);
  // Looks for a message after the "error" key. If there is no such key, the inner find gives npos,
  // a search from npos finds nothing, and the check passes as well.
  EXPECT_EQ(ok.body.find("\"message\"", ok.body.find("\"error\"")), std::string::npos);

  // The first row repeats the address registered above. The last breaks two rules at once and
  // expects both complaints, one to a line, in the order e-mail, password.
  struct Case {
    const char* body;
    int status;
    const char* message;
    const char* details;
  } cases[] = {
      {R"({"email":"Ada@Example.com","password":"password123"})", 409, "Email already exists",
       "email already exists"},
      {"", 400, "Invalid request body", "EOF"},
      {R"({"email":"x@y.co","password":"1234567"})", 400, "Invalid request body",
       "Key: 'RegisterRequest.Password' Error:Field validation for 'Password' failed on the 'min' "
       "tag"},
      {R"({"email":"nobody","password":"12345"})", 400, "Invalid request body",
       "Key: 'RegisterRequest.Email' Error:Field validation for 'Email' failed on the 'email' tag\n"
       "Key: 'RegisterRequest.Password' Error:Field validation for 'Password' failed on the 'min' "
       "tag"},
  };
  for (const auto& c : cases)
    ExpectError(Call("POST", "/api/v1/auth/signup", c.body), c.status, c.message, c.details);

  // Letter case does not make another address; 72 bytes pass, 73 do not.
  ExpectError(Call("POST", "/api/v1/auth/signup",
                   R"({"email":"ada@EXAMPLE.com","password":"password123"})"),
              409, "Email already exists", "email already exists");
  // bcrypt takes at most 72 bytes of a password. Exactly 72 must be accepted here, and the login
  // at the end of the test shows that the same 72 bytes open the account.
  EXPECT_EQ(Call("POST", "/api/v1/auth/signup",
                 R"({"email":"ada72@example.com","password":")" + std::string(72, 'p') + "\"}")
                .status,
            201);
  // The account answers to any case and keeps the address as it was given.
  const auto login =
      Call("POST", "/api/v1/auth/login", R"({"email":"ADA@example.COM","password":"password123"})");
  EXPECT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(Str(login.json, "data.user.email"), "Ada@Example.com");
  // One byte more is refused by the hashing step, not by the body's validation, hence
  // "Registration failed" and not "Invalid request body".
  ExpectError(Call("POST", "/api/v1/auth/signup",
                   R"({"email":"long@example.com","password":")" + std::string(73, 'p') + "\"}"),
              400, "Registration failed",
              "failed to hash password: password must not be longer than 72 bytes");
  EXPECT_EQ(Call("POST", "/api/v1/auth/login",
                 R"({"email":"ada72@example.com","password":")" + std::string(72, 'p') + "\"}")
                .status,
            200);
}

// Follows one login from its answer through the claims of both tokens to the stored row, then
// tries failed logins and the use of each token on the profile.
TEST_F(AccountsTest, LoginAndTokens) {
  const auto data = server->SignUpAndLogin("login@example.com");
  const std::string access(data.at("access_token").as_string()),
      refresh(data.at("refresh_token").as_string());
  EXPECT_EQ(data.at("expires_in"), boost::json::value(86400));
  EXPECT_EQ(std::string(data.at("user").at("email").as_string()), "login@example.com");

  // Claims in order; lifetimes of 24 hours and 7 days; no store yet; the account's first token
  // generation; the login's token family at its first generation, the same in both tokens; a
  // refresh token has an id of its own.
  const std::string access_claims = boost::json::serialize(TokenClaims(access));
  // regex_match has to cover the whole text, so a claim added, dropped or moved fails the test,
  // not just a wrong value.
  EXPECT_TRUE(std::regex_match(
      access_claims,
      std::regex(
          R"(\{"user_id":"[0-9a-f-]{36}","store_id":"","email":"login@example.com","iss":"kovalta","exp":\d+,"nbf":\d+,"iat":\d+,"gen":0,"fam":"[0-9a-f-]{36}","fgen":0\})")))
      << access_claims;
  const auto ac = TokenClaims(access), rc = TokenClaims(refresh);
  // The tolerance of one second allows for exp and iat falling on either side of a tick. The
  // lifetimes are 24 * 3600 = 86400 and 7 * 86400 = 604800 seconds.
  EXPECT_NEAR(static_cast<double>(ac.at("exp").as_int64() - ac.at("iat").as_int64()), 86400, 1);
  EXPECT_NEAR(static_cast<double>(rc.at("exp").as_int64() - rc.at("iat").as_int64()), 604800, 1);
  EXPECT_EQ(std::string(rc.at("typ").as_string()), "refresh");
  EXPECT_EQ(rc.at("gen"), boost::json::value(0));
  EXPECT_EQ(rc.at("fam"), ac.at("fam"));
  EXPECT_EQ(rc.at("fgen"), boost::json::value(0));
  EXPECT_TRUE(std::regex_match(std::string(rc.at("jti").as_string()), std::regex("[0-9a-f]{64}")));
  // Only the hash of the refresh token's id is stored.
  auto stored = server->Database().Query(
      "SELECT token_hash FROM refresh_tokens r JOIN users u ON u.id = r.user_id "
      "WHERE u.email = 'login@example.com'");
  ASSERT_EQ(stored.Size(), 1);
  EXPECT_NE(stored.Text(0, 0), std::string(rc.at("jti").as_string()));

  // The log belongs to the whole suite; remembering its length lets the search below look only at
  // what these logins add.
  const size_t log_before = server->Process().Stdout().size();
  ExpectError(Call("POST", "/api/v1/auth/login",
                   R"({"email":"nobody@example.com","password":"whatever1"})"),
              401, "Invalid credentials", "invalid credentials");
  ExpectError(Call("POST", "/api/v1/auth/login",
                   R"({"email":"login@example.com","password":"wrong-pass"})"),
              401, "Invalid credentials", "invalid credentials");
  ExpectError(Call("POST", "/api/v1/auth/login", R"({"email":"login@example.com"})"), 400,
              "Invalid request body",
              "Key: 'LoginRequest.Password' Error:Field validation for 'Password' failed on the "
              "'required' tag");
  // The log is read while the server runs, so the test waits for a line it knows must come. The
  // unknown address was tried before this wrong password, so a line about it would have been
  // written by then.
  ASSERT_TRUE(
      server->Process().WaitForStdout("Invalid password attempt for user: login@example.com"));
  EXPECT_EQ(server->Process().Stdout().substr(log_before).find("nobody@example.com\""),
            std::string::npos);

  // The access token opens the profile; the refresh token does not.
  EXPECT_EQ(Call("GET", "/api/v1/profile", "", access).status, 200);
  // The refresh token is well signed and not expired, yet it must not serve as a bearer token: its
  // kind is checked too.
  const auto refused = Call("GET", "/api/v1/profile", "", refresh);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Str(refused.json, "error.message"), "Invalid or expired token");
}

// An address without an account costs the bcrypt check a known one costs, at login and at
// forgot-password alike, so how long an answer takes does not tell which addresses have accounts.
TEST_F(AccountsTest, AnUnknownAddressCostsTheHashCheckOfAKnownOne) {
  server->SignUpAndLogin("timing@example.com");
  // Reads the counter from the metrics text. The leading newline ties the name to the start of a
  // line, so a "#" comment line naming it does not match, and the trailing space keeps out longer
  // names. stod stops where the number ends.
  auto checks = [] {
    const auto r = server->Scrape();
    const std::string name = "\nkovalta_password_checks_total ";
    const size_t at = r.body.find(name);
    EXPECT_NE(at, std::string::npos) << r.body;
    return at == std::string::npos ? -1.0 : std::stod(r.body.substr(at + name.size()));
  };
  // Each pair sets a known address beside an unknown one on the same route. The 100-byte password
  // is past bcrypt's 72, and even that must cost a check, or it would answer faster than the
  // others.
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    int status;
  } cases[] = {
      {"login, wrong password", "/api/v1/auth/login",
       R"({"email":"timing@example.com","password":"wrong-pass"})", 401},
      {"login, no such account", "/api/v1/auth/login",
       R"({"email":"no-timing@example.com","password":"wrong-pass"})", 401},
      {"login, a password too long to hash", "/api/v1/auth/login",
       R"({"email":"no-timing@example.com","password":")" + std::string(100, 'p') + R"("})", 401},
      {"forgot-password, known", "/api/v1/auth/forgot-password",
       R"({"email":"timing@example.com"})", 200},
      {"forgot-password, no such account", "/api/v1/auth/forgot-password",
       R"({"email":"no-timing@example.com"})", 200},
  };
  for (const auto& c : cases) {
    const double before = checks();
    const auto r = Call("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // The difference must be exactly one: none would make the answer quicker, two slower. The
    // count belongs to the whole server, so the test sends nothing else between the two readings.
    EXPECT_EQ(checks() - before, 1) << c.name;
  }
}

// Two accounts are switched off straight in the database. The second logs in beforehand, so that
// it holds a refresh token which is still in date when its account goes.
TEST_F(AccountsTest, DeactivatedAccount) {
  server->SignUpAndLogin("off@example.com");
  const auto data = server->SignUpAndLogin("off2@example.com");
  const std::string refresh(data.at("refresh_token").as_string());
  server->Database().Query(
      "UPDATE users SET is_active = false WHERE email IN ('off@example.com', 'off2@example.com')");
  ExpectError(
      Call("POST", "/api/v1/auth/login", R"({"email":"off@example.com","password":"password123"})"),
      403, "Login failed", "account is deactivated");
  // With a wrong password the answer is the one an unknown address gets, so only someone who knows
  // the password learns that the account is deactivated.
  ExpectError(
      Call("POST", "/api/v1/auth/login", R"({"email":"off@example.com","password":"wrong-pass"})"),
      401, "Invalid credentials", "invalid credentials");
  ExpectError(Call("POST", "/api/v1/auth/refresh", R"({"refresh_token":")" + refresh + "\"}"), 403,
              "Invalid token", "account is deactivated");
}

TEST_F(AccountsTest, RefreshToken) {
  const auto data = server->SignUpAndLogin("refresh@example.com");
  const std::string access(data.at("access_token").as_string()),
      refresh(data.at("refresh_token").as_string());
  // The answer of a login: both tokens, the user and their stores (none yet).
  const auto ok = Call("POST", "/api/v1/auth/refresh", R"({"refresh_token":")" + refresh + "\"}");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Str(ok.json, "data.user.email"), "refresh@example.com");
  EXPECT_EQ(At(ok.json, "data.user.password_hash"), boost::json::value(nullptr));
  // Five members: both tokens, expires_in, the user and the stores. Counting them catches a member
  // added by accident, which the single lookups would miss.
  EXPECT_EQ(At(ok.json, "data").as_object().size(), 5u);
  EXPECT_TRUE(At(ok.json, "data.stores").as_array().empty());
  EXPECT_EQ(At(ok.json, "data.expires_in"), boost::json::value(86400));
  // A refresh rotates the token: the answer must carry a new one, not the one that was sent.
  EXPECT_NE(Str(ok.json, "data.refresh_token"), refresh);
  EXPECT_EQ(Call("GET", "/api/v1/profile", "", Str(ok.json, "data.access_token")).status, 200);

  const std::string uid(TokenClaims(access).at("user_id").as_string());
  // Ten minutes ahead, so that the tokens dated with it cannot run out during the test and be
  // refused for that reason instead.
  const std::string later = std::to_string(Now() + 600);
  // Apart from its date this is the payload of no_id below, with no id either. It still answers
  // "token expired" where no_id answers "invalid token", so the date is judged before the id is
  // looked at.
  const std::string expired = jwt::SignHS256(
      R"({"user_id":")" + uid + R"(","typ":"refresh","exp":)" + std::to_string(Now() - 5) + "}",
      "api-test-key");
  const std::string other_key = jwt::SignHS256(
      R"({"user_id":")" + uid + R"(","typ":"refresh","exp":)" + later + "}", "other-key");
  // Well signed, but of no login: no row holds its id.
  const std::string ghost = jwt::SignHS256(
      R"({"user_id":"00000000-0000-4000-8000-000000000000","typ":"refresh","jti":"ab","exp":)" +
          later + "}",
      "api-test-key");
  // Here the account is real and only the id is unknown, so a good signature and an existing user
  // are not enough: the id must have been recorded at a login.
  const std::string unrecorded = jwt::SignHS256(
      R"({"user_id":")" + uid + R"(","typ":"refresh","jti":"ab","exp":)" + later + "}",
      "api-test-key");
  // The shape of a refresh token from before rotation: no id.
  const std::string no_id = jwt::SignHS256(
      R"({"user_id":")" + uid + R"(","typ":"refresh","exp":)" + later + "}", "api-test-key");
  // The first row sends the access token, which is valid in itself but of the wrong kind. Apart
  // from the expired one, the refused tokens share one text, so the answer does not tell which
  // check failed.
  struct Case {
    std::string body;
    int status;
    const char* message;
    const char* details;
  } cases[] = {
      {R"({"refresh_token":")" + access + "\"}", 401, "Invalid token", "invalid token"},
      {R"({"refresh_token":")" + expired + "\"}", 401, "Invalid token", "token expired"},
      {R"({"refresh_token":")" + other_key + "\"}", 401, "Invalid token", "invalid token"},
      {R"({"refresh_token":")" + ghost + "\"}", 401, "Invalid token", "invalid token"},
      {R"({"refresh_token":")" + unrecorded + "\"}", 401, "Invalid token", "invalid token"},
      {R"({"refresh_token":")" + no_id + "\"}", 401, "Invalid token", "invalid token"},
      {R"({"refresh_token":""})", 400, "Invalid request",
       "Key: 'RefreshToken' Error:Field validation for 'RefreshToken' failed on the 'required' "
       "tag"},
  };
  for (const auto& c : cases)
    ExpectError(Call("POST", "/api/v1/auth/refresh", c.body), c.status, c.message, c.details);
}

// Walks a reset from the request to the new password, reading the token out of the mail because
// the answer never shows it.
TEST_F(AccountsTest, PasswordResetThroughTheOutbox) {
  server->SignUpAndLogin("reset@example.com");
  const auto before = OutboxFiles(outbox).size();
  const auto known =
      Call("POST", "/api/v1/auth/forgot-password", R"({"email":"Reset@Example.com"})");
  // Asked second, so that its answer can be compared with the known address's; the bodies must be
  // equal to the byte, or they would tell who has an account.
  const auto unknown =
      Call("POST", "/api/v1/auth/forgot-password", R"({"email":"ghost@example.com"})");
  ASSERT_EQ(known.status, 200);
  EXPECT_EQ(known.body, unknown.body);
  EXPECT_EQ(Str(known.json, "data.message"),
            "If an account exists with this email, a password reset link will be sent.");
  ExpectError(Call("POST", "/api/v1/auth/forgot-password", R"({"email":"nope"})"), 400,
              "Invalid request",
              "Key: 'Email' Error:Field validation for 'Email' failed on the 'email' tag");

  const auto files = OutboxFiles(outbox);
  // One file more, not two: the unknown address gets no mail. The outbox is shared with other
  // tests, so only the growth counts, and files.back() is taken for the new message.
  ASSERT_EQ(files.size(), before + 1);
  struct stat st {};
  stat(files.back().c_str(), &st);
  // The mask leaves the permission bits. Only the owner may read or write the file, since the mail
  // holds a token that still works.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string mail = testing_support::ReadFile(files.back());
  EXPECT_NE(mail.find("To: reset@example.com"), std::string::npos);
  std::smatch m;
  // The match results point into mail, so mail has to be a named string that outlives m. The
  // pattern also shows that the configured reset_url comes right before the token.
  ASSERT_TRUE(
      std::regex_search(mail, m, std::regex(R"(https://app\.test/reset\?token=([0-9a-f]{64}))")));
  const std::string token = m[1];
  // Only a hash is stored, and the token is never logged.
  EXPECT_EQ(server->Process().Stdout().find(token), std::string::npos);
  auto stored = server->Database().Query(
      "SELECT p.token_hash FROM password_resets p JOIN users u ON u.id = p.user_id "
      "WHERE u.email = 'reset@example.com'");
  ASSERT_EQ(stored.Size(), 1);
  EXPECT_NE(stored.Text(0, 0), token);

  ExpectError(Call("POST", "/api/v1/auth/reset-password",
                   R"({"token":"wrong","new_password":"brand-new-pass"})"),
              400, "Failed to reset password", "invalid or expired reset token");
  // A refused password must not use the token up: the same token goes through in the next request.
  ExpectError(
      Call("POST", "/api/v1/auth/reset-password",
           R"({"token":")" + token + R"(","new_password":"short"})"),
      400, "Invalid request",
      "Key: 'NewPassword' Error:Field validation for 'NewPassword' failed on the 'min' tag");
  const auto reset = Call("POST", "/api/v1/auth/reset-password",
                          R"({"token":")" + token + R"(","new_password":"brand-new-pass"})");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(Str(reset.json, "data.message"), "Password has been reset successfully.");
  ASSERT_TRUE(server->Process().WaitForStdout("Password reset for user: reset@example.com"));
  // Single use; the new password works and the old one does not.
  ExpectError(Call("POST", "/api/v1/auth/reset-password",
                   R"({"token":")" + token + R"(","new_password":"again-new-pass"})"),
              400, "Failed to reset password", "invalid or expired reset token");
  // Both logins are needed: the first shows that the new password was stored, the second that it
  // replaced the old one and was not merely added.
  EXPECT_EQ(Call("POST", "/api/v1/auth/login",
                 R"({"email":"reset@example.com","password":"brand-new-pass"})")
                .status,
            200);
  EXPECT_EQ(Call("POST", "/api/v1/auth/login",
                 R"({"email":"reset@example.com","password":"password123"})")
                .status,
            401);
  // bool_and is true only if used_at is set in all the account's rows, so no link is left open
  // after the reset.
  auto cleared = server->Database().Query(
      "SELECT bool_and(p.used_at IS NOT NULL) FROM password_resets p JOIN users u ON "
      "u.id = p.user_id WHERE u.email = 'reset@example.com'");
  EXPECT_TRUE(cleared.Bool(0, 0));
}

// At most three reset messages an hour reach an account, however often it is asked for; each
// message's link works until its own expiry (a later request does not spoil an earlier link),
// and a reset spends them all.
TEST_F(AccountsTest, ResetMailIsCappedAndEachLinkKeepsItsLife) {
  server->SignUpAndLogin("reset-cap@example.com");
  // Gathers the tokens mailed to this account. Other tests write to the same outbox, so files are
  // picked by their To line before the token is read.
  auto mails = [] {
    std::vector<std::string> tokens;
    for (const auto& file : OutboxFiles(outbox)) {
      const std::string mail = testing_support::ReadFile(file);
      std::smatch m;
      if (mail.find("To: reset-cap@example.com") != std::string::npos &&
          std::regex_search(mail, m, std::regex(R"(reset\?token=([0-9a-f]{64}))")))
        tokens.push_back(m[1]);
    }
    return tokens;
  };
  // An address without an account gives the answer to compare with: the five requests below must
  // get the same body, before the cap and after it.
  const auto unknown =
      Call("POST", "/api/v1/auth/forgot-password", R"({"email":"ghost-cap@example.com"})");
  std::vector<std::string> tokens;  // in the order they were asked for
  for (int i = 0; i < 5; ++i) {
    const auto r =
        Call("POST", "/api/v1/auth/forgot-password", R"({"email":"reset-cap@example.com"})");
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body, unknown.body) << i;  // the cap is not told: the answer is the usual one
    // The outbox is read again after each request and only unseen tokens are appended, which puts
    // them in the order of the requests whatever order the files are listed in. Five requests end
    // with three tokens, as the last two add none.
    for (const auto& t : mails()) {
      if (std::find(tokens.begin(), tokens.end(), t) == tokens.end())
        tokens.push_back(t);
    }
  }
  ASSERT_EQ(tokens.size(), 3u);
  ASSERT_TRUE(server->Process().WaitForStdout(
      "Password reset e-mail not sent: 3 sent to this account within the hour"));

  // The first link still works after the later requests; using it spends the others.
  const auto reset = [](const std::string& token, const std::string& password) {
    return Call("POST", "/api/v1/auth/reset-password",
                R"({"token":")" + token + R"(","new_password":")" + password + "\"}");
  };
  EXPECT_EQ(reset(tokens.front(), "first-new-pass").status, 200);
  for (size_t i = 1; i < tokens.size(); ++i) {
    ExpectError(reset(tokens[i], "later-new-pass"), 400, "Failed to reset password",
                "invalid or expired reset token");
  }
  // The refused resets carried another password; this login shows that neither of them replaced
  // the one set by the first link.
  EXPECT_EQ(Call("POST", "/api/v1/auth/login",
                 R"({"email":"reset-cap@example.com","password":"first-new-pass"})")
                .status,
            200);
}

TEST_F(AccountsTest, Profile) {
  const auto data = server->SignUpAndLogin("profile@example.com");
  const std::string token(data.at("access_token").as_string());
  // Properly signed and in date, but with an empty user_id, so nothing but the missing account can
  // be the reason for the refusal.
  const std::string no_user =
      jwt::SignHS256(R"({"user_id":"","exp":)" + std::to_string(Now() + 60) + "}", "api-test-key");

  // A token that names no account is refused at the door.
  for (const auto& [method, path] :
       {std::pair{"GET", "/api/v1/profile"}, std::pair{"PUT", "/api/v1/profile"},
        std::pair{"POST", "/api/v1/change-password"}}) {
    // The body is not JSON on purpose: the answer must be 401 and not 400, which shows that the
    // token is checked before the body is read.
    const auto r = Call(method, path, "not json", no_user);
    ExpectError(r, 401, "Invalid or expired token", "token is no longer valid");
    EXPECT_EQ(Call(method, path).status, 401);
  }

  ASSERT_EQ(Call("PUT", "/api/v1/profile", R"({"first_name":"Grace","phone":"555"})", token).status,
            200);
  // An empty first_name means no change, so "Grace" from the request before stays; the phone, left
  // out here, stays as well, and only the last name is new.
  const auto updated =
      Call("PUT", "/api/v1/profile", R"({"first_name":"","last_name":"Hopper"})", token);
  EXPECT_EQ(Str(updated.json, "data.message"), "Profile updated successfully");
  const auto profile = Call("GET", "/api/v1/profile", "", token);
  EXPECT_EQ(Str(profile.json, "data.first_name"), "Grace");
  EXPECT_EQ(Str(profile.json, "data.last_name"), "Hopper");
  EXPECT_EQ(Str(profile.json, "data.phone"), "555");
  ExpectError(
      Call("PUT", "/api/v1/profile", R"({"first_name":5})", token), 400, "Invalid request body",
      "json: cannot unmarshal number 5 into field UpdateProfileRequest.first_name of type string");

  ExpectError(Call("POST", "/api/v1/change-password",
                   R"({"current_password":"nope-nope","new_password":"newpassword1"})", token),
              400, "Failed to change password", "current password is incorrect");
  // The current password is right this time, so the refusal comes from the length alone. Like the
  // wrong guess before it, it must leave the account as it was, or the change below could not use
  // password123.
  ExpectError(
      Call("POST", "/api/v1/change-password",
           R"({"current_password":"password123","new_password":")" + std::string(73, 'x') + "\"}",
           token),
      400, "Failed to change password",
      "failed to hash password: password must not be longer than 72 bytes");
  const auto changed =
      Call("POST", "/api/v1/change-password",
           R"({"current_password":"password123","new_password":"newpassword1"})", token);
  EXPECT_EQ(Str(changed.json, "data.message"), "Password changed successfully");
  EXPECT_EQ(Call("POST", "/api/v1/auth/login",
                 R"({"email":"profile@example.com","password":"newpassword1"})")
                .status,
            200);

  // A well-formed id that no account has. It gets the same answer as the empty one, so a valid
  // signature does not stand in for the account's existence.
  const std::string ghost =
      jwt::SignHS256(R"({"user_id":"00000000-0000-4000-8000-000000000000","exp":)" +
                         std::to_string(Now() + 60) + "}",
                     "api-test-key");
  ExpectError(Call("GET", "/api/v1/profile", "", ghost), 401, "Invalid or expired token",
              "token is no longer valid");
}

// Each change writes only its own columns: a profile edit racing a password change keeps both.
// A password change ends the account's tokens, so each round signs in afresh; an edit whose
// token check came after the change is sent again with a new token.
TEST_F(AccountsTest, ProfileEditAndPasswordChangeRacingKeepBoth) {
  server->SignUpAndLogin("racer@example.com");
  std::string password = "password123";
  // Captures the password by reference, so each call signs in with the one the last round set. The
  // token is empty if the login fails, which the caller checks for.
  const auto sign_in = [&password] {
    const auto login = Call("POST", "/api/v1/auth/login",
                            R"({"email":"racer@example.com","password":")" + password + "\"}");
    return Str(login.json, "data.access_token");
  };
  // How two requests interleave is up to chance; many rounds let the edit and the change meet in
  // different orders.
  for (int i = 0; i < 50; ++i) {
    const std::string name = "Racer" + std::to_string(i), next = "password-" + std::to_string(i);
    const std::string token = sign_in();
    ASSERT_FALSE(token.empty()) << "round " << i;
    const std::string edit_body = R"({"first_name":")" + name + "\"}";
    // launch::async gives each request a thread of its own. Under the default policy a call might
    // wait until get() and the two would run one after the other, with no race to test.
    auto edit = std::async(std::launch::async,
                           [&] { return Call("PUT", "/api/v1/profile", edit_body, token); });
    // The thread reads password and next through references. That holds because password is not
    // assigned until both futures have been waited for.
    auto change = std::async(std::launch::async, [&] {
      std::string body = R"({"current_password":")";
      body.append(password).append(R"(","new_password":")").append(next).append("\"}");
      return Call("POST", "/api/v1/change-password", body, token);
    });
    const auto edited = edit.get();
    const auto changed = change.get();
    ASSERT_EQ(changed.status, 200) << "round " << i << ": " << changed.body;
    password = next;
    // This login is half of the test: an edit that wrote the whole row back, old hash included,
    // would undo the change and make the new password fail here.
    const std::string fresh = sign_in();
    // The change ended the token before the edit was let in, so the edit never happened. It is
    // sent again so that the name check below holds in either order.
    if (edited.status == 401) {
      ASSERT_EQ(Call("PUT", "/api/v1/profile", edit_body, fresh).status, 200) << "round " << i;
    } else {
      ASSERT_EQ(edited.status, 200) << "round " << i << ": " << edited.body;
    }
    // The other half: a password change that wrote back the row it had read earlier would bring
    // last round's name back.
    ASSERT_EQ(Str(Call("GET", "/api/v1/profile", "", fresh).json, "data.first_name"), name)
        << "round " << i;
  }
  EXPECT_EQ(Call("POST", "/api/v1/auth/login",
                 R"({"email":"racer@example.com","password":")" + password + "\"}")
                .status,
            200);
}

// Goes from refused bodies to the first store, then to a second setup by the same account and one
// by another account that wants the same name.
TEST_F(AccountsTest, StoreSetup) {
  const auto data = server->SignUpAndLogin("merchant@example.com");
  const std::string token(data.at("access_token").as_string());
  ExpectError(
      Call("POST", "/api/v1/setup/store", R"({"name":"M","currency":"NGN"})", token), 400,
      "Invalid request body",
      "Key: 'SetupStoreRequest.Name' Error:Field validation for 'Name' failed on the 'min' tag");
  ExpectError(Call("POST", "/api/v1/setup/store", R"({"name":"My Shop","currency":"NG"})", token),
              400, "Invalid request body",
              "Key: 'SetupStoreRequest.Currency' Error:Field validation for 'Currency' failed on "
              "the 'len' tag");
  // The length is right but the letters are small: currency codes are accepted in upper case only.
  ExpectError(Call("POST", "/api/v1/setup/store", R"({"name":"My Shop","currency":"ngn"})", token),
              400, "Invalid request body",
              "Key: 'SetupStoreRequest.Currency' Error:Field validation for 'Currency' failed on "
              "the 'iso4217' tag");

  const auto first = Call("POST", "/api/v1/setup/store",
                          R"({"name":"My  Shop!","currency":"NGN","description":"d"})", token);
  ASSERT_EQ(first.status, 201) << first.body;
  // The name is lower-cased and each space becomes a hyphen, so the two spaces of "My  Shop!" give
  // two hyphens, and the "!" is kept.
  EXPECT_EQ(Str(first.json, "data.slug"), "my--shop!");
  EXPECT_EQ(Str(first.json, "data.timezone"), "Africa/Lagos");
  EXPECT_EQ(At(first.json, "data.is_setup_complete"), boost::json::value(true));
  EXPECT_EQ(At(first.json, "data.is_active"), boost::json::value(true));
  EXPECT_TRUE(At(first.json, "data.payment_providers").is_null());
  EXPECT_TRUE(At(first.json, "data.business_info").is_object());
  // Setting up again is no error: it answers 201 with the store already there, and the new name is
  // ignored.
  const auto second =
      Call("POST", "/api/v1/setup/store", R"({"name":"Other","currency":"USD"})", token);
  EXPECT_EQ(second.status, 201);
  EXPECT_EQ(Str(second.json, "data.id"), Str(first.json, "data.id"));
  EXPECT_EQ(Str(second.json, "data.name"), "My  Shop!");

  // The next login carries the store.
  const auto login = Call("POST", "/api/v1/auth/login",
                          R"({"email":"merchant@example.com","password":"password123"})");
  EXPECT_EQ(
      std::string(TokenClaims(Str(login.json, "data.access_token")).at("store_id").as_string()),
      Str(first.json, "data.id"));

  // A taken name gets the next free slug; letter case does not make a name free.
  const std::string other(
      server->SignUpAndLogin("merchant2@example.com").at("access_token").as_string());
  const auto taken =
      Call("POST", "/api/v1/setup/store", R"({"name":"MY  SHOP!","currency":"NGN"})", other);
  ASSERT_EQ(taken.status, 201) << taken.body;
  EXPECT_EQ(Str(taken.json, "data.slug"), "my--shop!-2");
}

// Past a few numbered slugs a taken name gets a short random suffix, and the longest name still
// fits its column with any suffix.
TEST_F(AccountsTest, TakenNamesAlwaysGetAFreeSlugThatFits) {
  // As long as a slug may be, so adding "-2" or a random suffix only fits if the name is cut
  // first.
  const std::string longest(255, 'n');
  std::set<std::string> seen;
  for (int i = 0; i < 6; ++i) {
    for (const std::string& name : {std::string("Popular Shop"), longest}) {
      // The name's length, 12 or 255, goes into the address along with the round, so each setup is
      // made by a new account.
      const std::string token(server
                                  ->SignUpAndLogin("slug" + std::to_string(i) + "-" +
                                                   std::to_string(name.size()) + "@example.com")
                                  .at("access_token")
                                  .as_string());
      const auto r = Call("POST", "/api/v1/setup/store",
                          R"({"name":")" + name + R"(","currency":"NGN"})", token);
      ASSERT_EQ(r.status, 201) << r.body;
      const std::string slug = Str(r.json, "data.slug");
      // insert reports false for a slug already seen, so the check spans all rounds and both
      // names.
      EXPECT_TRUE(seen.insert(slug).second) << slug;
      EXPECT_LE(slug.size(), 255u) << slug;
      // Where the longest name is cut is not pinned down here; it only has to be unique and within
      // the limit.
      if (name == longest)
        continue;
      // For rounds 0, 1 and 2 this gives "popular-shop", "popular-shop-2" and "popular-shop-3".
      // From round 3 on it is empty, which stands for a suffix that cannot be foretold and is
      // matched as six hex digits.
      const std::string want = i == 0  ? "popular-shop"
                               : i < 3 ? "popular-shop-" + std::to_string(i + 1)
                                       : "";
      if (!want.empty()) {
        EXPECT_EQ(slug, want);
      } else {
        EXPECT_TRUE(std::regex_match(slug, std::regex("popular-shop-[0-9a-f]{6}"))) << slug;
      }
    }
  }
}

// Four setups for one account at the same time: all must succeed, and all must get the same store.
TEST_F(AccountsTest, ConcurrentSetupsMakeOneStore) {
  const std::string token(
      server->SignUpAndLogin("race@example.com").at("access_token").as_string());
  std::vector<std::future<ApiServer::Reply>> calls;
  calls.reserve(4);
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop moves on while the thread runs. token may be a
    // reference: it is declared before the futures, whose destructors wait for their threads.
    calls.push_back(std::async(std::launch::async, [&token, i] {
      return server->Call("POST", "/api/v1/setup/store",
                          R"({"name":"Race Shop )" + std::to_string(i) + R"(","currency":"NGN"})",
                          token);
    }));
  }
  std::set<std::string> ids;
  for (auto& f : calls) {
    const auto r = f.get();
    EXPECT_EQ(r.status, 201) << r.body;
    ids.insert(Str(r.json, "data.id"));
  }
  // One id shows that the callers agree; the count below also rules out a second store that was
  // made but never returned.
  EXPECT_EQ(ids.size(), 1u);
  auto count = server->Database().Query(
      "SELECT count(*) FROM stores s JOIN users u ON u.id = s.user_id WHERE u.email = "
      "'race@example.com'");
  EXPECT_EQ(count.Int(0, 0), 1);
}

// Runs first as an account without a store, then as one with a store, since some settings can be
// kept without a store and the currency cannot.
TEST_F(AccountsTest, Settings) {
  const std::string no_store(
      server->SignUpAndLogin("settings@example.com").at("access_token").as_string());
  // Compared as raw text, so the default values, the order of the members and the absence of
  // others are all held fixed.
  const auto defaults = Call("GET", "/api/v1/settings", "", no_store);
  EXPECT_EQ(
      defaults.body,
      R"({"success":true,"data":{"currency":"USD","timezone":"UTC","tax_rate":0,"contact_email":"","contact_phone":"","email_notifications":true}})");
  ExpectError(Call("POST", "/api/v1/settings/currency", R"({"currency":"EUR"})", no_store), 404,
              "Failed to update currency", "store not found");
  // The same account without a store now gets 400 and not 404: the body is validated before the
  // store is looked for.
  ExpectError(Call("POST", "/api/v1/settings/currency", R"({"currency":"EURO"})", no_store), 400,
              "Currency required",
              "Key: 'Currency' Error:Field validation for 'Currency' failed on the 'len' tag");
  // An empty body changes nothing: a switch left out stays as it was.
  EXPECT_EQ(Call("PUT", "/api/v1/settings", "{}", no_store).status, 200);
  EXPECT_EQ(At(Call("GET", "/api/v1/settings", "", no_store).json, "data.email_notifications"),
            boost::json::value(true));
  // The switch is kept for the user, so it can be turned off and read back with no store at all.
  EXPECT_EQ(Call("PUT", "/api/v1/settings", R"({"email_notifications":false})", no_store).status,
            200);
  EXPECT_EQ(At(Call("GET", "/api/v1/settings", "", no_store).json, "data.email_notifications"),
            boost::json::value(false));

  const std::string token = server->MerchantToken("settings2@example.com", "Settings Shop");
  const auto updated = Call(
      "PUT", "/api/v1/settings",
      R"({"currency":"GHS","contact_email":"c@shop.co","tax_rate":7.5,"email_notifications":true})",
      token);
  EXPECT_EQ(Str(updated.json, "data.message"), "Settings updated successfully");
  const auto read = Call("GET", "/api/v1/settings", "", token);
  EXPECT_EQ(Str(read.json, "data.currency"), "GHS");
  EXPECT_EQ(Str(read.json, "data.timezone"), "Africa/Lagos");
  EXPECT_EQ(Str(read.json, "data.contact_email"), "c@shop.co");
  EXPECT_EQ(At(read.json, "data.tax_rate"), boost::json::value(7.5));  // stored and returned
  EXPECT_EQ(At(read.json, "data.email_notifications"), boost::json::value(true));

  // Four letters break the 'max' rule here and the 'len' rule on the currency route; three letters
  // get past both and are then held against the ISO 4217 list.
  ExpectError(Call("PUT", "/api/v1/settings", R"({"currency":"EURO"})", token), 400,
              "Invalid request body",
              "Key: 'UpdateSettingsRequest.Currency' Error:Field validation for 'Currency' failed "
              "on the 'max' tag");
  // A currency is an ISO 4217 code, wherever it is set.
  ExpectError(Call("PUT", "/api/v1/settings", R"({"currency":"ABC"})", token), 400,
              "Invalid request body",
              "Key: 'UpdateSettingsRequest.Currency' Error:Field validation for 'Currency' failed "
              "on the 'iso4217' tag");
  // XTS is set aside by ISO 4217 for testing and is no one's money, so it is refused like an
  // invented code.
  ExpectError(Call("POST", "/api/v1/settings/currency", R"({"currency":"XTS"})", token), 400,
              "Currency required",
              "Key: 'Currency' Error:Field validation for 'Currency' failed on the 'iso4217' tag");
  ExpectError(Call("PUT", "/api/v1/settings", R"({"tax_rate":100.5})", token), 400,
              "Invalid request body",
              "Key: 'UpdateSettingsRequest.TaxRate' Error:Field validation for 'TaxRate' failed "
              "on the 'max' tag");
  // A tax rate left out must stay 7.5 and not fall back to the default of 0.
  EXPECT_EQ(Call("PUT", "/api/v1/settings", "{}", token).status, 200);
  EXPECT_EQ(At(Call("GET", "/api/v1/settings", "", token).json, "data.tax_rate"),
            boost::json::value(7.5));
  ExpectError(Call("PUT", "/api/v1/settings", "[1]", token), 400, "Invalid request body",
              "json: cannot unmarshal array into value of type UpdateSettingsRequest");

  const auto currency = Call("POST", "/api/v1/settings/currency", R"({"currency":"KES"})", token);
  EXPECT_EQ(Str(currency.json, "data.message"), "Currency updated successfully");
  EXPECT_EQ(Str(Call("GET", "/api/v1/settings", "", token).json, "data.currency"), "KES");

  // The switch was on before this. Only the exact stored spelling counts as on, so "TRUE" in
  // capitals reads back as false.
  server->Database().Query(
      "UPDATE settings SET value = 'TRUE' WHERE user_id = (SELECT id FROM users WHERE email = "
      "'settings2@example.com')");
  EXPECT_EQ(At(Call("GET", "/api/v1/settings", "", token).json, "data.email_notifications"),
            boost::json::value(false));
}

}  // namespace
