/*
 * Feeds ValidateToken broken and valid tokens and pins down the error text or the claims that come
 * back. Most tokens are put together here by Seg and Sign, which compute the HMAC with OpenSSL
 * directly, so a signature is checked against something other than the project's own signer. Times
 * are taken relative to Now, because expiry is judged against the running clock.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <openssl/hmac.h>

#include "internal/middleware/middleware.hpp"
#include "pkg/jwt/jwt.hpp"

namespace {

// Used both by the middleware under test and to sign the tokens, apart from the one case that
// signs with a different key on purpose.
const std::string kKey = "test-key";

std::string Seg(const std::string& s) {
  return jwt::Base64URLEncode(s);
}

// The signature covers the two encoded segments joined by a dot. The digest follows alg and not
// the header text, so the caller must keep the two in step; any alg other than HS384 or HS512 is
// signed with SHA-256.
std::string Sign(const std::string& alg, const std::string& header, const std::string& claims,
                 const std::string& key) {
  const EVP_MD* md = alg == "HS384" ? EVP_sha384() : alg == "HS512" ? EVP_sha512() : EVP_sha256();
  const std::string input = Seg(header) + "." + Seg(claims);
  // Sized for the largest digest OpenSSL has. HMAC reports the real length in len, 32 bytes for
  // HS256 and 64 for HS512, and the string is built from that length because a digest may contain
  // zero bytes.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &len);
  return input + "." + jwt::Base64URLEncode(std::string(reinterpret_cast<char*>(out), len));
}

// Whole seconds since the Unix epoch, the unit in which exp, nbf and iat are written.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(TokenCheck, FailureTexts) {
  logger::Logger log(logger::kInfo, stdout);
  middleware::Middleware mw(nullptr, log, kKey);
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  const std::string good = R"({"user_id":"u1","email":"a@b.co"})";
  // An hour ahead leaves ample room for a slow run, while 10 seconds ago must already count as
  // expired, so no clock leeway of that size is granted.
  const std::string past = std::to_string(Now() - 10), future = std::to_string(Now() + 3600);
  // An empty want marks a JSON failure, for which only the start of the text is checked. Many rows
  // end in a dummy ".sig" and still expect a header or claims error, so those faults are reported
  // ahead of a bad signature. The HS512 row is signed with the right key, which leaves the
  // algorithm as the sole reason to refuse it. The byte offsets count within a segment: in "a=b"
  // the illegal character is at 1.
  struct Case {
    std::string name, token, want;
  } cases[] = {
      {"two segments", "a.b", "token is malformed: token contains an invalid number of segments"},
      {"four segments", "a.b.c.d",
       "token is malformed: token contains an invalid number of segments"},
      {"empty", "", "token is malformed: token contains an invalid number of segments"},
      {"header not base64", "!!." + Seg(good) + ".sig",
       "token is malformed: could not base64 decode header: illegal base64 data at input byte 0"},
      {"header not json", Seg("nope") + "." + Seg(good) + ".sig", ""},
      {"claims not base64", Seg(hs256) + ".a=b.sig",
       "token is malformed: could not base64 decode claim: illegal base64 data at input byte 1"},
      {"claims not json", Seg(hs256) + "." + Seg("{") + ".sig", ""},
      {"claims wrong shape", Seg(hs256) + "." + Seg(R"({"user_id":5})") + ".sig", ""},
      {"alg missing", Seg(R"({"typ":"JWT"})") + "." + Seg(good) + ".sig",
       "token is unverifiable: signing method (alg) is unspecified"},
      {"alg not text", Seg(R"({"alg":1})") + "." + Seg(good) + ".sig",
       "token is unverifiable: signing method (alg) is unspecified"},
      {"alg unknown", Seg(R"({"alg":"XX999"})") + "." + Seg(good) + ".sig",
       "token is unverifiable: signing method (alg) is not HS256"},
      {"signature not base64", Seg(hs256) + "." + Seg(good) + ".**",
       "token is malformed: could not base64 decode signature: illegal base64 data at input byte "
       "0"},
      {"alg none", Seg(R"({"alg":"none"})") + "." + Seg(good) + ".",
       "token is unverifiable: signing method (alg) is not HS256"},
      {"alg RS256", Seg(R"({"alg":"RS256"})") + "." + Seg(good) + ".c2ln",
       "token is unverifiable: signing method (alg) is not HS256"},
      {"alg HS512, rightly signed", Sign("HS512", R"({"alg":"HS512"})", good, kKey),
       "token is unverifiable: signing method (alg) is not HS256"},
      {"other key", Sign("HS256", hs256, good, "other-key"),
       "token signature is invalid: signature is invalid"},
      {"expired", Sign("HS256", hs256, R"({"user_id":"u","exp":)" + past + "}", kKey),
       "token has invalid claims: token is expired"},
      {"not yet valid",
       Sign("HS256", hs256, R"({"user_id":"u","exp":)" + future + R"(,"nbf":)" + future + "}",
            kKey),
       "token has invalid claims: token is not valid yet"},
      {"no expiry", Sign("HS256", hs256, good, kKey),
       "token has invalid claims: token has no expiry (exp)"},
      {"generation not a number",
       Sign("HS256", hs256, R"({"user_id":"u","gen":"1","exp":)" + future + "}", kKey), ""},
      {"both", Sign("HS256", hs256, R"({"exp":)" + past + R"(,"nbf":)" + future + "}", kKey),
       "token has invalid claims: token is expired, token is not valid yet"},
  };
  for (const auto& c : cases) {
    auto res = mw.ValidateToken(c.token);
    // Stops at the first token that is wrongly accepted, since error() is read right after.
    ASSERT_FALSE(res) << c.name;
    if (c.want.empty()) {
      // rfind with position 0 can match only at the very start, so this is a prefix test. What
      // follows the prefix is left open.
      EXPECT_EQ(res.error().Text().rfind("token is malformed: could not JSON decode", 0), 0u)
          << c.name << ": " << res.error().Text();
    } else {
      EXPECT_EQ(res.error().Text(), c.want) << c.name;
    }
  }
}

TEST(TokenCheck, ReadsTheClaimsOfAnHS256Token) {
  logger::Logger log(logger::kInfo, stdout);
  middleware::Middleware mw(nullptr, log, kKey);
  const std::string exp = std::to_string(Now() + 60);
  // The role is left out, "extra" is a claim the checks below do not read, and "aud" is a plain
  // string instead of a list; none of these may make the token fail.
  const std::string claims = R"({"user_id":"u1","store_id":"s1","email":"a@b.co","exp":)" + exp +
                             R"(,"iat":)" + std::to_string(Now()) +
                             R"(,"gen":7,"aud":"x","extra":[1]})";
  // The header carries alg alone, so a missing "typ" is accepted.
  auto res = mw.ValidateToken(Sign("HS256", R"({"alg":"HS256"})", claims, kKey));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->user_id, "u1");
  EXPECT_EQ(res->store_id, "s1");
  EXPECT_EQ(res->email, "a@b.co");
  // A missing role claim reads as an empty value and not as an error.
  EXPECT_EQ(res->role.value, "");
  EXPECT_EQ(res->generation, 7);
  // The single string "x" becomes a list of one. Comparing with an optional also checks that the
  // audience is present.
  EXPECT_EQ(res->audience, std::make_optional(std::vector<std::string>{"x"}));
  // What the service signs verifies here; a token from before generations counts as the first.
  auto signed_here = mw.ValidateToken(jwt::SignHS256(R"({"user_id":"u","exp":)" + exp + "}", kKey));
  ASSERT_TRUE(signed_here) << signed_here.error().Text();
  EXPECT_EQ(signed_here->generation, 0);
}

}  // namespace
