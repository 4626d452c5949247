/*
 * Handles accounts: sign-up, login, token refresh, profile and password changes, and password
 * reset by mail. Login and RefreshToken both end in issueTokens, which looks up the user's store
 * and signs an access and a refresh token with one secret; validateToken turns such a token back
 * into claims. Password hashing and checking, like the writing of mail, run through cpu::Run while
 * the coroutine waits. A reset takes two calls: ForgotPassword stores a token's hash and mails the
 * token, then ResetPassword hashes what comes back to find it.
 */
#include "internal/service/user_service.hpp"

#include <openssl/sha.h>

#include <boost/json/value.hpp>

#include "internal/pkg/mail/outbox.hpp"
#include "internal/service/errors.hpp"
#include "pkg/cpu/pool.hpp"
#include "pkg/json/writer.hpp"
#include "pkg/jwt/jwt.hpp"
#include "pkg/password/password.hpp"
#include "pkg/uuid/uuid.hpp"

namespace service {
namespace {

// In seconds, like the times in the tokens: 24 * 3600 = 86400. Clients are told this figure as
// ExpiresIn.
constexpr int64_t kAccessLifetime = 24 * 3600;
constexpr int64_t kRefreshLifetime = 7 * 24 * 3600;
// The reset mail promises one hour in words, so a change here needs the same change in
// sendResetMail.
constexpr auto kResetLifetime = std::chrono::hours(1);

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The result is 64 lower-case characters for the 32 bytes of the digest. Storing and looking up a
// reset token both go through here, so any change of form would make outstanding tokens
// unfindable.
std::string Sha256Hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High half first: the byte 0xAF gives 10 and 15, hence "af".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Hashing is slow by design, so it runs on the pool and does not hold up the thread that drives
// the coroutines.
Task<Result<std::string>> HashPassword(const std::string& pw) {
  // Captures by reference: the caller's string must live until the await ends, which it does
  // because callers await this at once.
  auto job = [&pw] { return password::Hash(pw); };
  co_return co_await cpu::Run(job);
}

Task<bool> PasswordMatches(const std::string& hash, const std::string& pw) {
  auto job = [&hash, &pw] { return password::Matches(hash, pw); };
  co_return co_await cpu::Run(job);
}

// Key names and types must match what validateToken reads back, or tokens signed here would be
// refused or lose fields.
std::string SignClaims(const UserClaims& c, const std::string& key) {
  json::Writer w;
  w.BeginObject()
      .Key("user_id")
      .String(c.UserID)
      .Key("store_id")
      .String(c.StoreID)
      .Key("email")
      .String(c.Email);
  w.Key("iss")
      .String(c.Issuer)
      .Key("exp")
      .Int(c.ExpiresAt)
      .Key("nbf")
      .Int(c.NotBefore)
      .Key("iat")
      .Int(c.IssuedAt);
  // Left out when empty, so an access token has no "typ" at all and reads back as an empty
  // TokenType.
  if (!c.TokenType.empty())
    w.Key("typ").String(c.TokenType);
  w.EndObject();
  return jwt::SignHS256(w.Text(), key);
}

}  // namespace

// The store id is fixed at signing and may be empty; a store set up later appears only in a token
// issued after that.
std::string userService::generateAccessToken(const domain::User& user,
                                             const std::string& storeID) const {
  UserClaims c{user.ID, storeID, user.Email, "kovalta", ""};
  // A token signed at second 1000000 expires at 1086400.
  c.ExpiresAt = NowSeconds() + kAccessLifetime;
  c.NotBefore = NowSeconds();
  c.IssuedAt = NowSeconds();
  return SignClaims(c, jwtSecret_);
}

// A refresh token names no store and is marked, so it is never taken as an access credential.
std::string userService::generateRefreshToken(const domain::User& user) const {
  UserClaims c{user.ID, "", user.Email, "kovalta", "refresh"};
  // Seven days, or 604800 seconds, against one day for the access token, so a client can renew
  // without asking for the password again.
  c.ExpiresAt = NowSeconds() + kRefreshLifetime;
  c.NotBefore = NowSeconds();
  c.IssuedAt = NowSeconds();
  return SignClaims(c, jwtSecret_);
}

// Accepts both kinds of token; a caller that needs one kind must look at TokenType, as
// RefreshToken does. The callback fills claims while jwt::Verify runs, and they are returned only
// if verification succeeds.
Result<UserClaims> userService::validateToken(const std::string& token) const {
  UserClaims claims;
  auto verified = jwt::Verify(
      token, jwtSecret_, [&claims](const boost::json::value& v) -> Result<jwt::TimeClaims> {
        if (!v.is_object())
          return Fail(std::string("json: cannot unmarshal into claims"));
        const auto& o = v.get_object();
        auto text = [&o](const char* key, std::string& out) -> Result<> {
          const auto* m = o.if_contains(key);
          // An absent or null field is no error and leaves the claim empty; a field of another
          // type, such as a number for "email", fails the token.
          if (m == nullptr || m->is_null())
            return {};
          if (!m->is_string())
            return Fail(std::string("json: cannot unmarshal ") + key);
          out = std::string(m->get_string());
          return {};
        };
        for (auto [key, out] :
             {std::pair{"user_id", &claims.UserID}, std::pair{"store_id", &claims.StoreID},
              std::pair{"email", &claims.Email}, std::pair{"iss", &claims.Issuer},
              std::pair{"typ", &claims.TokenType}}) {
          if (auto r = text(key, *out); !r)
            return Fail(r.error());
        }
        jwt::TimeClaims times;
        for (auto [key, out] : {std::pair{"exp", &times.exp}, std::pair{"nbf", &times.nbf}}) {
          const auto* m = o.if_contains(key);
          if (m == nullptr || m->is_null())
            continue;
          // JSON numbers may arrive as integers or with a fraction, and the fraction is cut off:
          // 1700000000.9 becomes 1700000000. Text or a number held as unsigned is refused.
          if (m->is_int64()) {
            *out = m->get_int64();
          } else if (m->is_double()) {
            *out = static_cast<int64_t>(m->get_double());
          } else {
            return Fail(std::string("json: cannot unmarshal ") + key);
          }
        }
        // Absent times become 0 in the claims, while the value returned to jwt::Verify keeps
        // "absent" apart from 0.
        claims.ExpiresAt = times.exp.value_or(0);
        claims.NotBefore = times.nbf.value_or(0);
        return times;
      });
  if (!verified) {
    // Expiry is recognised by the wording of the jwt error. If that text changed, expired tokens
    // would be reported as invalid ones.
    if (verified.error().Text().find("token is expired") != std::string::npos)
      return Fail(ErrTokenExpired);
    return Fail(ErrInvalidToken);
  }
  return claims;
}

Task<Result<domain::User>> userService::Register(const Context& ctx,
                                                 const ports::RegisterRequest& req) {
  // This early look spares a costly hash for a taken address. It cannot settle the matter, as
  // another sign-up may slip in before Create, whose kAlreadyExists gives the same answer.
  auto existing = co_await repo_.Repo->GetByEmail(ctx, req.Email);
  if (!existing) {
    co_return FailWrap("failed to check email", existing.error());
  }
  if (*existing)
    co_return Fail(ErrEmailExists);
  auto hash = co_await HashPassword(req.Password);
  if (!hash) {
    co_return FailWrap("failed to hash password", hash.error());
  }
  domain::User user;
  user.Email = req.Email;
  user.FirstName = req.FirstName;
  user.LastName = req.LastName;
  user.Phone = req.Phone;
  // Only the hash goes into the record; the password itself is not stored or logged.
  user.PasswordHash = *hash;
  user.IsActive = true;
  if (auto created = co_await repo_.Repo->Create(ctx, user); !created) {
    // Lost a race with a concurrent sign-up of the same address.
    if (created.error().GetKind() == errors::Kind::kAlreadyExists)
      co_return Fail(ErrEmailExists);
    co_return FailWrap("failed to create user", created.error());
  }
  log_.Infof(ctx, "User registered successfully: %s", user.Email);
  co_return user;
}

// The store is read anew on each call, so a refresh picks up a store created since login.
Task<Result<ports::LoginResponse>> userService::issueTokens(const Context& ctx,
                                                            const domain::User& user) {
  auto store = co_await repo_.Repo->GetStoreByUserID(ctx, user.ID);
  if (!store) {
    co_return FailWrap("failed to get store", store.error());
  }
  // A user who has not set up a store still gets tokens, with an empty store id.
  const std::string storeID = *store ? (*store)->ID : "";
  ports::LoginResponse resp;
  resp.User = user;
  resp.AccessToken = generateAccessToken(user, storeID);
  resp.RefreshToken = generateRefreshToken(user);
  // Describes the access token only; the refresh token's longer life is not reported.
  resp.ExpiresIn = kAccessLifetime;
  co_return resp;
}

Task<Result<ports::LoginResponse>> userService::Login(const Context& ctx,
                                                      const ports::LoginRequest& req) {
  auto user = co_await repo_.Repo->GetByEmail(ctx, req.Email);
  if (!user) {
    co_return FailWrap("failed to get user", user.error());
  }
  // The same error as for a wrong password, so the reply does not tell which of the two was at
  // fault.
  if (!*user)
    co_return Fail(ErrInvalidCredentials);
  if (!co_await PasswordMatches((*user)->PasswordHash, req.Password)) {
    log_.Warnf(ctx, "Invalid password attempt for user: %s", req.Email);
    co_return Fail(ErrInvalidCredentials);
  }
  // Checked after the password, so only someone who knows it learns that the account is
  // deactivated.
  if (!(*user)->IsActive)
    co_return Fail(errors::PermissionDenied("account is deactivated"));
  auto resp = co_await issueTokens(ctx, **user);
  if (!resp)
    co_return resp;
  log_.Infof(ctx, "User logged in successfully: %s", (*user)->Email);
  co_return resp;
}

Task<Result<ports::LoginResponse>> userService::RefreshToken(const Context& ctx,
                                                             const std::string& refreshToken) {
  auto claims = validateToken(refreshToken);
  if (!claims)
    co_return Fail(claims.error());
  // Stops an access token, whose type is empty, from being traded for new tokens.
  if (claims->TokenType != "refresh")
    co_return Fail(ErrInvalidToken);
  // The user is looked up again rather than taken from the claims, so a removal or deactivation
  // since signing takes effect here, and a changed e-mail goes into the new tokens.
  auto user = co_await repo_.Repo->GetByID(ctx, claims->UserID);
  if (!user) {
    co_return FailWrap("failed to get user", user.error());
  }
  // A token of a user who is gone is no credential.
  if (!*user)
    co_return Fail(
        errors::WithKind(errors::Kind::kUnauthenticated, "user not found", ErrUserNotFound));
  if (!(*user)->IsActive)
    co_return Fail(errors::PermissionDenied("account is deactivated"));
  // Issues both tokens again, so the seven days start over with each refresh.
  co_return co_await issueTokens(ctx, **user);
}

Task<Result<domain::User>> userService::GetProfile(const Context& ctx, const std::string& userID) {
  auto user = co_await repo_.Repo->GetByID(ctx, userID);
  if (!user) {
    co_return FailWrap("failed to get profile", user.error());
  }
  if (!*user)
    co_return Fail(ErrUserNotFound);
  co_return std::move(**user);
}

// The user with that id, or ErrUserNotFound; a failed read is logged and wrapped.
Task<Result<domain::User>> userService::existingUser(const Context& ctx,
                                                     const std::string& userID) {
  auto user = co_await repo_.Repo->GetByID(ctx, userID);
  if (!user) {
    co_return FailWrap("failed to get user", user.error());
  }
  if (!*user)
    co_return Fail(ErrUserNotFound);
  co_return std::move(**user);
}

Task<Result<>> userService::UpdateProfile(const Context& ctx, const std::string& userID,
                                          const ports::UpdateProfileRequest& req) {
  // Serves to refuse an unknown user early and to supply the e-mail for the log line.
  auto user = co_await existingUser(ctx, userID);
  if (!user)
    co_return Fail(user.error());
  const repository::Repository::ProfileChange change{req.FirstName, req.LastName, req.Phone,
                                                     req.Avatar};
  auto saved = co_await repo_.Repo->UpdateProfile(ctx, userID, change);
  if (!saved)
    co_return FailWrap("failed to update profile", saved.error());
  // False means no such user was updated: the account can vanish between the read above and this
  // write.
  if (!*saved)
    co_return Fail(ErrUserNotFound);
  log_.Infof(ctx, "User profile updated: %s", user->Email);
  co_return Result<>{};
}

Task<Result<>> userService::ChangePassword(const Context& ctx, const std::string& userID,
                                           const ports::ChangePasswordRequest& req) {
  auto user = co_await existingUser(ctx, userID);
  if (!user)
    co_return Fail(user.error());
  domain::User& u = *user;
  // A valid session is not enough: the current password must be given again before it can be
  // replaced.
  if (!co_await PasswordMatches(u.PasswordHash, req.CurrentPassword)) {
    co_return Fail(errors::InvalidArgument("current password is incorrect"));
  }
  auto hash = co_await HashPassword(req.NewPassword);
  if (!hash) {
    co_return FailWrap("failed to hash password", hash.error());
  }
  // Writes the hash alone, not the user record read earlier, so a profile change made in between
  // is not overwritten.
  auto saved = co_await repo_.Repo->SetPasswordHash(ctx, userID, *hash);
  if (!saved)
    co_return FailWrap("failed to update password", saved.error());
  if (!*saved)
    co_return Fail(ErrUserNotFound);
  log_.Infof(ctx, "Password changed for user: %s", u.Email);
  co_return Result<>{};
}

// The message carries the token itself, so neither it nor its text should be logged. The token is
// appended straight to ResetURL, which must therefore end just where the token begins.
Task<Result<>> userService::sendResetMail(const domain::User& user, const std::string& token) {
  mail::Message m{mail_.From, user.Email, "Reset your Kovalta password",
                  "Someone asked to reset the password of your Kovalta account.\r\n\r\n"
                  "To choose a new password, open this link within one hour:\r\n" +
                      mail_.ResetURL + token +
                      "\r\n\r\nIf you did not ask for this, ignore this message; your password "
                      "stays as it is.\r\n"};
  // The message is captured by reference and stays alive in this coroutine until the write is
  // done.
  auto job = [this, &m] { return mail::WriteToOutbox(mail_.OutboxDir, m); };
  auto written = co_await cpu::Run(job);
  if (!written)
    co_return Fail(written.error());
  co_return Result<>{};
}

Task<Result<>> userService::ForgotPassword(const Context& ctx, const std::string& email) {
  auto user = co_await repo_.Repo->GetByEmail(ctx, email);
  if (!user) {
    co_return FailWrap("failed to get user", user.error());
  }
  // An unknown address is reported as success, so the reply does not reveal who has an account;
  // only the log tells.
  if (!*user) {
    log_.Warnf(ctx, "Password reset requested for non-existent email: %s", email);
    co_return Result<>{};
  }
  domain::User& u = **user;
  log_.Infof(ctx, "Password reset initiated for user: %s", u.Email);
  // Tested before a token is made, so a reset token already stored is not replaced by one that
  // could not be sent.
  if (!mail_.Configured()) {
    log_.Warnf(ctx, "Password reset e-mail not sent: mail delivery is not configured");
    co_return Result<>{};
  }
  // Only the token's hash is kept: a leaked table row cannot reset anything.
  const std::string token = uuid::RandomHex(32);
  // The hour is converted to nanoseconds before it is added to the current time.
  const auto expiry =
      timeutil::Now() + std::chrono::duration_cast<std::chrono::nanoseconds>(kResetLifetime);
  // Saved before the mail is written, so a link that arrives has its hash in place; if saving
  // fails, no mail goes out.
  if (auto saved = co_await repo_.Repo->SetResetToken(ctx, u.ID, Sha256Hex(token), expiry);
      !saved) {
    co_return FailWrap("failed to save reset token", saved.error());
  }
  // The answer is the same whether or not the message could be written.
  if (auto sent = co_await sendResetMail(u, token); !sent) {
    log_.Errorf(ctx, "Error sending password reset e-mail: %v", sent.error());
  }
  co_return Result<>{};
}

Task<Result<>> userService::ResetPassword(const Context& ctx, const std::string& token,
                                          const std::string& newPassword) {
  log_.Infof(ctx, "Password reset attempt with token");
  // Hashed first because the repository takes the token's hash and the new password's hash in one
  // call, leaving no gap here between checking the token and changing the password.
  auto hash = co_await HashPassword(newPassword);
  if (!hash) {
    co_return FailWrap("failed to hash password", hash.error());
  }
  auto email = co_await repo_.Repo->ResetPassword(ctx, Sha256Hex(token), *hash);
  if (!email)
    co_return Fail(email.error());
  // An empty result covers a token that is unknown or too old, with one message for both. On
  // success it holds the user's e-mail, used for the log.
  if (!*email)
    co_return Fail(errors::InvalidArgument("invalid or expired reset token"));
  log_.Infof(ctx, "Password reset for user: %s", **email);
  co_return Result<>{};
}

}  // namespace service
