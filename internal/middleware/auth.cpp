/*
 * Turns a request's bearer token into the Principal that the request acts as. Authenticate takes
 * the token from the header, ValidateToken has it verified and decoded through DecodeClaims, and
 * the user service then says whether the account still stands behind it. An empty result means the
 * refusal is already written to the response, so the caller must stop there.
 */
#include <boost/json/value.hpp>

#include "internal/accounts/user_service.hpp"
#include "internal/middleware/middleware.hpp"
#include "pkg/json/binder.hpp"
#include "pkg/jwt/jwt.hpp"
#include "pkg/response/response.hpp"

namespace middleware {
namespace {

// A missing member and a null both read as none, while an empty string is a value. Any other type
// is an error that names the claim, so a malformed token is refused rather than read as one
// without the claim.
Result<std::optional<std::string>> OptionalText(const boost::json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null())
    return std::optional<std::string>{};
  if (!v->is_string())
    return Fail(json::TypeError(*v, std::string("Claims.") + key, "string"));
  return std::optional<std::string>(std::string(v->get_string()));
}

// A NumericDate: whole seconds since 1970 UTC; a fraction is cut off.
Result<std::optional<int64_t>> OptionalDate(const boost::json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null())
    return std::optional<int64_t>{};
  if (v->is_int64())
    return std::optional<int64_t>(v->get_int64());
  // The parser uses uint64 for whole numbers too large for int64, from 9223372036854775808 up.
  if (v->is_uint64())
    return Fail(std::string(key) + ": number out of range");
  if (v->is_double()) {
    const double d = v->get_double();
    // Casting a double outside int64's range is undefined, so the bounds lie just inside it. The
    // negated form also refuses NaN, which fails both comparisons. 1700000000.9 passes and becomes
    // 1700000000.
    if (!(d > -9.2e18 && d < 9.2e18))
      return Fail(std::string(key) + ": number out of range");
    return std::optional<int64_t>(static_cast<int64_t>(d));
  }
  return Fail(json::TypeError(*v, std::string("Claims.") + key, "NumericDate"));
}

// The claim may be one string or an array of them: "a" and ["a"] both give a list of one. An empty
// array gives an empty list, which stays distinct from a missing claim.
Result<std::optional<std::vector<std::string>>> Audience(const boost::json::object& o) {
  const auto* v = o.if_contains("aud");
  if (v == nullptr || v->is_null())
    return std::optional<std::vector<std::string>>{};
  if (v->is_string())
    return std::optional<std::vector<std::string>>({std::string(v->get_string())});
  if (!v->is_array())
    return Fail(json::TypeError(*v, "Claims.aud", "[]string"));
  std::vector<std::string> out;
  for (const auto& e : v->get_array()) {
    if (!e.is_string())
      return Fail(json::TypeError(e, "Claims.aud", "string"));
    out.emplace_back(e.get_string());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

}  // namespace

// Checks the types of the claims, not their meaning: expiry is left to the verifier and the
// account to Authenticate. A JSON null gives default claims, and members not named here are
// ignored.
Result<Claims> DecodeClaims(const boost::json::value& v) {
  Claims c;
  if (v.is_null())
    return c;
  if (!v.is_object())
    return Fail("json: cannot unmarshal " + std::string(json::KindName(v)) +
                " into value of type Claims");
  const auto& o = v.get_object();
  struct TextMember {
    const char* key;
    std::string* into;
  } texts[] = {{"user_id", &c.user_id}, {"store_id", &c.store_id}, {"email", &c.email},
               {"role", &c.role.value}, {"typ", &c.token_type},    {"fam", &c.family_id}};
  for (const auto& t : texts) {
    auto read = OptionalText(o, t.key);
    if (!read)
      return Fail(read.error());
    // A claim that is absent leaves the field at its default.
    if (const std::optional<std::string>& value = *read)
      *t.into = *value;
  }
  // These are read first and checked after, so with several bad claims the order of the checks
  // decides which error is reported.
  auto iss = OptionalText(o, "iss");
  auto sub = OptionalText(o, "sub");
  auto jti = OptionalText(o, "jti");
  auto aud = Audience(o);
  auto exp = OptionalDate(o, "exp");
  auto nbf = OptionalDate(o, "nbf");
  auto iat = OptionalDate(o, "iat");
  if (!iss)
    return Fail(iss.error());
  if (!sub)
    return Fail(sub.error());
  if (!jti)
    return Fail(jti.error());
  if (!aud)
    return Fail(aud.error());
  if (!exp)
    return Fail(exp.error());
  if (!nbf)
    return Fail(nbf.error());
  if (!iat)
    return Fail(iat.error());
  c.issuer = *iss;
  c.subject = *sub;
  c.id = *jti;
  c.audience = *aud;
  c.expires_at = *exp;
  c.not_before = *nbf;
  c.issued_at = *iat;
  struct NumberMember {
    const char* key;
    const char* field;
    int64_t* into;
  } numbers[] = {{"gen", "Claims.gen", &c.generation},
                 {"fgen", "Claims.fgen", &c.family_generation}};
  for (const auto& n : numbers) {
    if (const auto* m = o.if_contains(n.key); m != nullptr && !m->is_null()) {
      // Stricter than the dates: a generation written as 3.0 parses as a double and is refused,
      // not cut to 3.
      if (!m->is_int64())
        return Fail(json::TypeError(*m, n.field, "int64"));
      *n.into = m->get_int64();
    }
  }
  return c;
}

// The callback does two jobs while the token is verified: it keeps the decoded claims in the local
// variable and hands back the two times to be judged. The claims leave this method only if the
// whole verification succeeds.
Result<Claims> Middleware::ValidateToken(std::string_view token) const {
  Claims claims;
  auto verified = jwt::Verify(token, jwt_secret_,
                              [&claims](const boost::json::value& v) -> Result<jwt::TimeClaims> {
                                auto decoded = DecodeClaims(v);
                                if (!decoded)
                                  return Fail(decoded.error());
                                claims = std::move(*decoded);
                                return jwt::TimeClaims{claims.expires_at, claims.not_before};
                              });
  if (!verified)
    return Fail(verified.error());
  return claims;
}

// The checks run from cheap to costly: header form, then the token itself, then the account
// look-up, so a malformed or unverified token causes no look-up.
Task<std::optional<platform::Principal>> Middleware::Authenticate(http::Ctx& c) {
  const auto header = c.Header("Authorization");
  if (!header || header->empty()) {
    response::WriteError(c, errors::Kind::kUnauthenticated, "Authorization header required");
    co_return std::nullopt;
  }
  const size_t space = header->find(' ');
  // The scheme must be exactly "Bearer", case included, and ends at the first space. Whatever
  // follows goes to verification unchanged, further spaces included.
  if (space == std::string_view::npos || header->substr(0, space) != "Bearer") {
    response::WriteError(c, errors::Kind::kUnauthenticated, "Invalid authorization header format");
    co_return std::nullopt;
  }
  auto claims = ValidateToken(header->substr(space + 1));
  // A refresh token can pass ValidateToken, which does not look at the type, so it is turned away
  // here. Replacing claims with an error skips the account check and leads to the shared refusal
  // below.
  if (claims && claims->token_type == "refresh") {
    claims = Fail(std::string("token is unverifiable: a refresh token is not an access token"));
  }
  std::optional<platform::Role> role;
  if (claims) {
    // A sound token speaks for its account only while the account stands as it did when the
    // token was issued, and for its store only while the user is a member there. Why it does
    // not (gone, closed, password changed, membership ended) is not told.
    // Built before the await: g++ 12 may destroy a temporary of a co_await expression twice.
    const service::UserService::Issue issue{.generation = claims->generation,
                                            .family_id = claims->family_id,
                                            .family_generation = claims->family_generation};
    auto admission =
        co_await user_service->TokenCurrent(c.ctx, claims->user_id, claims->store_id, issue);
    // A failed look-up says nothing about the token, so it is answered as its own error and not as
    // an invalid token.
    if (!admission) {
      response::Fail(c, log_, "Failed to check token", admission.error());
      co_return std::nullopt;
    }
    if (!admission->current)
      claims = Fail(std::string("token is no longer valid"));
    else
      role = admission->role;
  }
  // Refusals from verification, token type and account check all end here, with the same message
  // and the particular reason as its detail.
  if (!claims) {
    log_.Warnf(c.ctx, "Invalid token: %v", claims.error());
    response::WriteError(c, errors::Kind::kUnauthenticated, "Invalid or expired token",
                         claims.error().Text());
    co_return std::nullopt;
  }
  // Set only after the last check, so a refused token's user is not recorded as the actor.
  c.ctx.SetActor(claims->user_id);
  // The role is the one the user service answered with, not the token's own role claim, which may
  // be out of date.
  co_return platform::Principal{.user_id = claims->user_id,
                                .store_id = claims->store_id,
                                .role = role,
                                .family_id = claims->family_id};
}

}  // namespace middleware
