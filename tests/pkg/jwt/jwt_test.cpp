/*
 * Checks which tokens jwt::Verify accepts, at a fixed time and with a fixed key. Sign builds
 * tokens with any header and HMAC digest, and Check runs them through Verify with a decoder that
 * picks out exp and nbf. The first group of cases varies the header, digest and key over live
 * claims; the second varies the claims under a good signature, so that a refusal has one cause.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <openssl/hmac.h>

#include "pkg/jwt/jwt.hpp"

namespace {

const std::string kKey = "jwt-test-key";
// The same instant as kNowSecs below: this one goes to Verify as the current time, the other
// builds the claims. Change both together.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
constexpr int64_t kNowSecs = 1'800'000'000;

// A token whose signature is right for its header's HMAC method under key: only the method
// named in the header decides whether it is accepted.
std::string Sign(const EVP_MD* md, const std::string& header, const std::string& claims,
                 const std::string& key = kKey) {
  // The signature covers the two encoded parts and the dot between them, not the raw JSON.
  const std::string input = jwt::Base64URLEncode(header) + "." + jwt::Base64URLEncode(claims);
  // Large enough for any OpenSSL digest; len receives the real size, 32 bytes for SHA-256 and 48
  // for SHA-384, and only that much is encoded.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &len);
  return input + "." + jwt::Base64URLEncode(std::string(reinterpret_cast<char*>(out), len));
}

// Reads exp and nbf when they are integers, as the service's own decoders do.
Result<> Check(const std::string& token) {
  return jwt::Verify(
      token, kKey,
      [](const boost::json::value& v) -> Result<jwt::TimeClaims> {
        // Both times start unset. An exp of null, or claims that are not an object, leave them so,
        // and Verify then answers that there is no expiry.
        jwt::TimeClaims t;
        if (const auto* o = v.if_object()) {
          if (const auto* exp = o->if_contains("exp"); exp && exp->is_int64())
            t.exp = exp->get_int64();
          if (const auto* nbf = o->if_contains("nbf"); nbf && nbf->is_int64())
            t.nbf = nbf->get_int64();
        }
        return t;
      },
      kNow);
}

// Expires 60 seconds after kNow, so expiry never explains a refusal in the header cases.
const std::string kLive = R"({"sub":"u","exp":)" + std::to_string(kNowSecs + 60) + "}";

TEST(JwtVerify, OnlyHS256IsAccepted) {
  const std::string not_hs256 = "token is unverifiable: signing method (alg) is not HS256";
  // The method name is compared exactly, so "hs256" is refused even under a correct SHA-256
  // signature. A wrong key shows up as a signature error only because its header passed the method
  // check first.
  struct Case {
    const char* name;
    std::string token;
    std::string want;  // empty: accepted
  } cases[] = {
      {"HS256", Sign(EVP_sha256(), R"({"alg":"HS256","typ":"JWT"})", kLive), ""},
      {"what the service signs", jwt::SignHS256(kLive, kKey), ""},
      {"HS384 correctly signed", Sign(EVP_sha384(), R"({"alg":"HS384"})", kLive), not_hs256},
      {"HS512 correctly signed", Sign(EVP_sha512(), R"({"alg":"HS512"})", kLive), not_hs256},
      {"none without a signature",
       jwt::Base64URLEncode(R"({"alg":"none"})") + "." + jwt::Base64URLEncode(kLive) + ".",
       not_hs256},
      {"none with an HS256 signature", Sign(EVP_sha256(), R"({"alg":"none"})", kLive), not_hs256},
      {"RS256", Sign(EVP_sha256(), R"({"alg":"RS256"})", kLive), not_hs256},
      {"letter case", Sign(EVP_sha256(), R"({"alg":"hs256"})", kLive), not_hs256},
      {"empty", Sign(EVP_sha256(), R"({"alg":""})", kLive), not_hs256},
      {"missing", Sign(EVP_sha256(), R"({"typ":"JWT"})", kLive),
       "token is unverifiable: signing method (alg) is unspecified"},
      {"HS256 under another key", Sign(EVP_sha256(), R"({"alg":"HS256"})", kLive, "other-key"),
       "token signature is invalid: signature is invalid"},
  };
  for (const auto& c : cases) {
    const auto r = Check(c.token);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.want) << c.name;
    }
  }
}

TEST(JwtVerify, ExpiryIsRequired) {
  const std::string later = std::to_string(kNowSecs + 60), earlier = std::to_string(kNowSecs - 1);
  // An exp equal to the current second already counts as expired. Several faults are joined by a
  // comma, with the expiry first.
  struct Case {
    const char* name;
    std::string claims;
    std::string want;  // empty: accepted
  } cases[] = {
      {"exp ahead", R"({"exp":)" + later + "}", ""},
      {"exp ahead, nbf passed", R"({"exp":)" + later + R"(,"nbf":)" + earlier + "}", ""},
      {"no claims at all", "{}", "token has invalid claims: token has no expiry (exp)"},
      {"exp null", R"({"exp":null})", "token has invalid claims: token has no expiry (exp)"},
      {"only nbf", R"({"nbf":)" + earlier + "}",
       "token has invalid claims: token has no expiry (exp)"},
      {"exp now", R"({"exp":)" + std::to_string(kNowSecs) + "}",
       "token has invalid claims: token is expired"},
      {"no exp, nbf ahead", R"({"nbf":)" + later + "}",
       "token has invalid claims: token has no expiry (exp), token is not valid yet"},
  };
  for (const auto& c : cases) {
    const auto r = Check(jwt::SignHS256(c.claims, kKey));
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.want) << c.name;
    }
  }
}

}  // namespace
