#include "internal/accounts/user_service.hpp"

#include <algorithm>

#include <boost/json/value.hpp>

#include "internal/pkg/mail/outbox.hpp"
#include "internal/platform/errors.hpp"
#include "pkg/cpu/pool.hpp"
#include "pkg/digest/digest.hpp"
#include "pkg/http/router.hpp"
#include "pkg/json/binder.hpp"
#include "pkg/json/writer.hpp"
#include "pkg/jwt/jwt.hpp"
#include "pkg/password/password.hpp"
#include "pkg/uuid/uuid.hpp"

namespace service {
namespace {

constexpr int64_t kAccessLifetime = int64_t{24} * 3600;
constexpr int64_t kRefreshLifetime = int64_t{7} * 24 * 3600;
constexpr auto kResetLifetime = std::chrono::hours(1);
// Reset messages one account may be sent in any hour.
constexpr int64_t kResetsPerHour = 3;
// What a session keeps of its client: an address's text, and the start of its user agent.
constexpr size_t kAddressKept = 64;
constexpr size_t kUserAgentKept = 256;

const errors::Error kErrNotAMember(errors::Kind::kPermissionDenied, "not a member of this store",
                                   "Not a member of this store");
const errors::Error kErrSessionNotFound(errors::Kind::kNotFound, "session not found",
                                        "Session not found");
// The caller's session ended after the token check last read the account (on another instance,
// within its trust window): answered as the token check answers it.
const errors::Error kErrSessionEnded(errors::Kind::kUnauthenticated, "token is no longer valid",
                                     "Invalid or expired token");

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// At most max characters of text, each a printable ASCII one ('?' in place of any other): what
// a client sends is shown back to its account as it was kept.
std::string Kept(std::string_view text, size_t max) {
  std::string out(text.substr(0, max));
  for (char& ch : out) {
    if (ch < 0x20 || ch > 0x7E)
      ch = '?';
  }
  return out;
}

UserService::Client KeptOf(const UserService::Client& client) {
  return {.address = Kept(client.address, kAddressKept),
          .user_agent = Kept(client.user_agent, kUserAgentKept)};
}

// The store a token acts for when none is named: the user's only store, else the one they own
// (the stores come owned first); none while they belong to several and own none.
std::optional<std::string> DefaultStore(const std::vector<domain::StoreMembership>& stores) {
  if (stores.empty() || (stores.size() > 1 && stores.front().role != platform::Role::kOwner))
    return std::nullopt;
  return stores.front().id;
}

// The refresh row's expiry: the token's own.
domain::Time ExpiryTime(const UserService::RefreshGrant& grant) {
  return domain::Time(std::chrono::seconds(grant.expires_at));
}

Task<Result<std::string>> HashPassword(const std::string& pw) {
  auto job = [&pw] { return password::Hash(pw); };
  co_return co_await cpu::Run(job);
}

Task<bool> PasswordMatches(const std::string& hash, const std::string& pw) {
  auto job = [&hash, &pw] { return password::Matches(hash, pw); };
  co_return co_await cpu::Run(job);
}

// What an address without an account costs: one check against a hash no password matches.
Task<void> CheckAgainstNoAccount(const std::string& pw) {
  auto job = [&pw] {
    password::MatchesNothing(pw);
    return true;
  };
  co_await cpu::Run(job);
}

std::string SignClaims(const UserClaims& c, const std::string& key) {
  json::Writer w;
  w.BeginObject()
      .Key("user_id")
      .String(c.user_id)
      .Key("store_id")
      .String(c.store_id)
      .Key("email")
      .String(c.email);
  w.Key("iss")
      .String(c.issuer)
      .Key("exp")
      .Int(c.expires_at)
      .Key("nbf")
      .Int(c.not_before)
      .Key("iat")
      .Int(c.issued_at)
      .Key("gen")
      .Int(c.generation);
  if (!c.family_id.empty())
    w.Key("fam").String(c.family_id).Key("fgen").Int(c.family_generation);
  if (!c.token_type.empty())
    w.Key("typ").String(c.token_type);
  if (!c.token_id.empty())
    w.Key("jti").String(c.token_id);
  w.EndObject();
  return jwt::SignHS256(w.Text(), key);
}

}  // namespace

std::string UserService::GenerateAccessToken(const domain::User& user, const std::string& store_id,
                                             const RefreshGrant& grant) const {
  UserClaims c;
  c.user_id = user.id;
  c.store_id = store_id;
  c.email = user.email;
  c.issuer = "kovalta";
  c.expires_at = NowSeconds() + kAccessLifetime;
  c.not_before = NowSeconds();
  c.issued_at = NowSeconds();
  c.generation = user.token_generation;
  c.family_id = grant.family_id;
  c.family_generation = grant.family_generation;
  return SignClaims(c, jwt_secret_);
}

// A refresh token names no store and is marked, so it is never taken as an access credential.
std::string UserService::GenerateRefreshToken(const domain::User& user,
                                              const RefreshGrant& grant) const {
  UserClaims c;
  c.user_id = user.id;
  c.email = user.email;
  c.issuer = "kovalta";
  c.token_type = "refresh";
  c.expires_at = grant.expires_at;
  c.not_before = NowSeconds();
  c.issued_at = NowSeconds();
  c.generation = user.token_generation;
  c.family_id = grant.family_id;
  c.family_generation = grant.family_generation;
  c.token_id = grant.token_id;
  return SignClaims(c, jwt_secret_);
}

Result<UserClaims> UserService::ValidateToken(const std::string& token) const {
  UserClaims claims;
  auto verified = jwt::Verify(
      token, jwt_secret_, [&claims](const boost::json::value& v) -> Result<jwt::TimeClaims> {
        if (!v.is_object())
          return Fail(std::string("json: cannot unmarshal into claims"));
        const auto& o = v.get_object();
        auto text = [&o](const char* key, std::string& out) -> Result<> {
          const auto* m = o.if_contains(key);
          if (m == nullptr || m->is_null())
            return {};
          if (!m->is_string())
            return Fail(std::string("json: cannot unmarshal ") + key);
          out = std::string(m->get_string());
          return {};
        };
        for (auto [key, out] :
             {std::pair{"user_id", &claims.user_id}, std::pair{"store_id", &claims.store_id},
              std::pair{"email", &claims.email}, std::pair{"iss", &claims.issuer},
              std::pair{"typ", &claims.token_type}, std::pair{"jti", &claims.token_id}}) {
          if (auto r = text(key, *out); !r)
            return Fail(r.error());
        }
        if (const auto* gen = o.if_contains("gen"); gen != nullptr && !gen->is_null()) {
          if (!gen->is_int64())
            return Fail(std::string("json: cannot unmarshal gen"));
          claims.generation = gen->get_int64();
        }
        jwt::TimeClaims times;
        for (auto [key, out] : {std::pair{"exp", &times.exp}, std::pair{"nbf", &times.nbf}}) {
          const auto* m = o.if_contains(key);
          if (m == nullptr || m->is_null())
            continue;
          if (m->is_int64()) {
            *out = m->get_int64();
          } else if (m->is_double()) {
            *out = static_cast<int64_t>(m->get_double());
          } else {
            return Fail(std::string("json: cannot unmarshal ") + key);
          }
        }
        claims.expires_at = times.exp.value_or(0);
        claims.not_before = times.nbf.value_or(0);
        return times;
      });
  if (!verified) {
    if (verified.error().Text().find("token is expired") != std::string::npos)
      return Fail(kErrTokenExpired);
    return Fail(kErrInvalidToken);
  }
  return claims;
}

Task<Result<domain::User>> UserService::Register(const Context& ctx,
                                                 const ports::RegisterRequest& req) {
  auto existing = co_await users_.GetByEmail(ctx, req.email);
  if (!existing) {
    co_return FailWrap("failed to check email", existing.error());
  }
  if (*existing)
    co_return Fail(kErrEmailExists);
  auto hash = co_await HashPassword(req.password);
  if (!hash) {
    co_return FailWrap("failed to hash password", hash.error());
  }
  domain::User user;
  user.email = req.email;
  user.first_name = req.first_name;
  user.last_name = req.last_name;
  user.phone = req.phone;
  user.password_hash = *hash;
  user.is_active = true;
  if (auto created = co_await users_.Create(ctx, user); !created) {
    // Lost a race with a concurrent sign-up of the same address.
    if (created.error().GetKind() == errors::Kind::kAlreadyExists)
      co_return Fail(kErrEmailExists);
    co_return FailWrap("failed to create user", created.error());
  }
  log_.Infof(ctx, "User registered successfully: %s", user.email);
  co_return user;
}

ports::LoginResponse UserService::IssueTokens(const domain::User& user, const RefreshGrant& grant,
                                              StoreChoice choice) const {
  ports::LoginResponse resp;
  resp.user = record::ViewOf<domain::UserView>(user);
  resp.access_token = GenerateAccessToken(user, choice.store_id.value_or(""), grant);
  resp.refresh_token = GenerateRefreshToken(user, grant);
  resp.expires_in = kAccessLifetime;
  resp.stores = std::move(choice.stores);
  return resp;
}

Task<Result<UserService::StoreChoice>> UserService::ChooseStore(
    const Context& ctx, const std::string& user_id, const std::optional<std::string>& named,
    bool refuse_other) {
  auto stores = co_await stores_.MembershipsOf(ctx, user_id);
  if (!stores)
    co_return FailWrap("failed to get the user's stores", stores.error());
  StoreChoice choice{.stores = std::move(*stores), .store_id = std::nullopt};
  if (named) {
    bool member = std::ranges::any_of(
        choice.stores, [&named](const domain::StoreMembership& s) { return s.id == *named; });
    // The list holds the first stores only: past them, the membership is read on its own.
    if (!member && choice.stores.size() >= repository::StoreRepository::kStoresListed) {
      auto found = co_await stores_.IsMember(ctx, user_id, *named);
      if (!found)
        co_return FailWrap("failed to get the user's stores", found.error());
      member = *found;
    }
    if (member) {
      choice.store_id = named;
      co_return choice;
    }
    if (refuse_other)
      co_return Fail(kErrNotAMember);
  }
  choice.store_id = DefaultStore(choice.stores);
  co_return choice;
}

Task<Result<ports::LoginResponse>> UserService::StartSession(const Context& ctx,
                                                             const domain::User& user,
                                                             StoreChoice choice, Client client) {
  // The session starts a family of refresh tokens: each refresh hands on to the next.
  const RefreshGrant grant{.token_id = uuid::RandomHex(32),
                           .expires_at = NowSeconds() + kRefreshLifetime,
                           .family_id = uuid::NewV4(),
                           .family_generation = 0};
  // Built before the await: g++ 12 may destroy a temporary of a co_await expression twice.
  const repository::RefreshTokenRepository::Issued first{
      .token_hash = digest::Sha256Hex(grant.token_id),
      .user_id = user.id,
      .family_id = grant.family_id,
      .expires_at = ExpiryTime(grant),
      .store_id = choice.store_id,
      .client = KeptOf(client)};
  if (auto recorded = co_await refresh_tokens_.Start(ctx, first, user.token_generation); !recorded)
    co_return FailWrap("failed to issue tokens", recorded.error());
  co_return IssueTokens(user, grant, std::move(choice));
}

Task<Result<ports::LoginResponse>> UserService::Login(const Context& ctx,
                                                      const ports::LoginRequest& req,
                                                      Client client) {
  auto read = co_await users_.GetByEmail(ctx, req.email);
  if (!read) {
    co_return FailWrap("failed to get user", read.error());
  }
  const std::optional<domain::User>& found = *read;
  if (!found) {
    // An unknown address takes as long to refuse as a wrong password.
    co_await CheckAgainstNoAccount(req.password);
    co_return Fail(kErrInvalidCredentials);
  }
  const domain::User& user = *found;
  if (!co_await PasswordMatches(user.password_hash, req.password)) {
    log_.Warnf(ctx, "Invalid password attempt for user: %s", req.email);
    co_return Fail(kErrInvalidCredentials);
  }
  // A deleted account answers as one that never was.
  if (user.deleted_at)
    co_return Fail(kErrInvalidCredentials);
  if (!user.is_active)
    co_return Fail(errors::PermissionDenied("account is deactivated"));
  auto choice = co_await ChooseStore(ctx, user.id, req.store_id, true);
  if (!choice)
    co_return Fail(choice.error());
  auto resp = co_await StartSession(ctx, user, std::move(*choice), std::move(client));
  if (!resp)
    co_return resp;
  log_.Infof(ctx, "User logged in successfully: %s", user.email);
  co_return resp;
}

Task<Result<ports::LoginResponse>> UserService::SwitchStore(const Context& ctx,
                                                            const platform::Principal& caller,
                                                            const std::string& store_id,
                                                            Client client) {
  const std::string user_id = caller.user_id;
  const std::string family_id = caller.family_id;
  // A token from before families belongs to no session to switch from: its holder logs in.
  if (family_id.empty())
    co_return Fail(kErrSessionEnded);
  // The caller's session is locked while the new one starts: one ended meanwhile (here or on
  // another instance whose end this one has not yet read) starts none.
  auto transaction = pg::Transact<ports::LoginResponse>(
      *pool_, ctx,
      [this, ctx, user_id, family_id, store_id,
       client](pg::AfterCommit&) -> Task<Result<ports::LoginResponse>> {
        auto live = co_await refresh_tokens_.LockSession(ctx, user_id, family_id);
        if (!live)
          co_return Fail(live.error());
        if (!*live)
          co_return Fail(kErrSessionEnded);
        auto user = co_await ExistingUser(ctx, user_id);
        if (!user)
          co_return Fail(user.error());
        auto choice = co_await ChooseStore(ctx, user_id, store_id, true);
        if (!choice)
          co_return Fail(choice.error());
        co_return co_await StartSession(ctx, *user, std::move(*choice), client);
      });
  auto resp = co_await std::move(transaction);
  if (!resp)
    co_return resp;
  log_.Infof(ctx, "User switched store (user %s)", user_id);
  co_return resp;
}

// Rotation: the token presented is spent and a new one of its family takes its place, in one
// transaction. A spent token presented again means that two holders have it (one of them
// stole it): the family is revoked and its generation moved on, so neither the thief's tokens
// nor the owner's work, access tokens included, and the owner logs in again. The new tokens act
// for the store the family acts for while the user is still a member there, else for the one a
// login naming none would choose, which the family acts for from then on.
Task<Result<ports::LoginResponse>> UserService::RefreshToken(const Context& ctx,
                                                             const std::string& refresh_token,
                                                             Client client) {
  auto claims = ValidateToken(refresh_token);
  if (!claims)
    co_return Fail(claims.error());
  // A token from before rotation has no id and no row: its holder logs in again.
  if (claims->token_type != "refresh" || claims->token_id.empty() ||
      !json::IsUUIDText(claims->user_id)) {
    co_return Fail(kErrInvalidToken);
  }
  struct Rotation {
    std::optional<domain::User> user;  // none: the token was not live
    repository::RefreshTokenRepository::Family family;
    StoreChoice choice;
    bool reused = false;
  };
  const std::string user_id = claims->user_id;
  const std::string presented = digest::Sha256Hex(claims->token_id);
  const int64_t generation = claims->generation;
  const Client kept = KeptOf(client);
  // Of the presented token's family, at its generation: both read when the token is spent.
  const RefreshGrant next{.token_id = uuid::RandomHex(32),
                          .expires_at = NowSeconds() + kRefreshLifetime,
                          .family_id = {},
                          .family_generation = 0};
  auto transaction = pg::Transact<Rotation>(
      *pool_, ctx,
      [this, ctx, user_id, presented, generation, next,
       kept](pg::AfterCommit&) -> Task<Result<Rotation>> {
        auto family = co_await refresh_tokens_.Spend(ctx, presented, user_id);
        if (!family)
          co_return Fail(family.error());
        if (!*family) {
          // Committed though the refresh fails: the revocation must outlive this request.
          auto reused = co_await refresh_tokens_.RevokeFamilyOfSpent(ctx, presented);
          if (!reused)
            co_return Fail(reused.error());
          Rotation refused;
          refused.reused = *reused;
          co_return refused;
        }
        auto read = co_await users_.GetByID(ctx, user_id);
        if (!read)
          co_return Fail(read.error());
        std::optional<domain::User>& found = *read;
        // Refused below; rolling back leaves the token unspent, and it stays of no use.
        if (!found || found->deleted_at)
          co_return Fail(kErrInvalidToken);
        if (!found->is_active)
          co_return Fail(errors::PermissionDenied("account is deactivated"));
        if (found->token_generation != generation)
          co_return Fail(kErrInvalidToken);
        auto choice = co_await ChooseStore(ctx, user_id, (*family)->store_id, false);
        if (!choice)
          co_return Fail(choice.error());
        const repository::RefreshTokenRepository::Issued successor{
            .token_hash = digest::Sha256Hex(next.token_id),
            .user_id = user_id,
            .family_id = (*family)->id,
            .expires_at = ExpiryTime(next),
            .store_id = choice->store_id,
            .client = kept};
        if (auto added = co_await refresh_tokens_.Add(ctx, successor); !added)
          co_return Fail(added.error());
        Rotation rotated;
        rotated.user = std::move(found);
        rotated.family = **family;
        rotated.choice = std::move(*choice);
        co_return rotated;
      });
  auto rotation = co_await std::move(transaction);
  if (!rotation)
    co_return Fail(rotation.error());
  if (const auto& user = rotation->user) {
    RefreshGrant granted = next;
    granted.family_id = rotation->family.id;
    granted.family_generation = rotation->family.generation;
    co_return IssueTokens(*user, granted, std::move(rotation->choice));
  }
  if (rotation->reused) {
    // This process's token check sees the family's new generation at once.
    standings_.Forget(user_id);
    log_.Warnf(ctx, "Spent refresh token presented again; its family is revoked (user %s)",
               user_id);
  }
  co_return Fail(kErrInvalidToken);
}

Task<Result<std::vector<domain::Session>>> UserService::Sessions(
    const Context& ctx, const platform::Principal& caller) {
  auto sessions = co_await refresh_tokens_.Sessions(ctx, caller.user_id);
  if (!sessions)
    co_return Fail(sessions.error());
  for (domain::Session& s : *sessions)
    s.current = s.id == caller.family_id;
  co_return std::move(*sessions);
}

Task<Result<>> UserService::EndSession(const Context& ctx, const std::string& user_id,
                                       const std::string& family_id) {
  // An id that is no UUID names no session (and a token from before families, none).
  if (!json::IsUUIDText(family_id))
    co_return Fail(kErrSessionNotFound);
  auto ended = co_await refresh_tokens_.EndSession(ctx, user_id, family_id);
  if (!ended)
    co_return Fail(ended.error());
  if (!*ended)
    co_return Fail(kErrSessionNotFound);
  // This process's token check sees the family's new generation at once; the others within
  // their trust window, as for a reused refresh token.
  standings_.Forget(user_id);
  log_.Infof(ctx, "Session ended (user %s)", user_id);
  co_return Result<>{};
}

Task<Result<UserService::Admission>> UserService::TokenCurrent(const Context& ctx,
                                                               const std::string& user_id,
                                                               const std::string& store_id,
                                                               Issue issue) {
  // An id that is no UUID names no account (and the database would refuse to compare it).
  if (!json::IsUUIDText(user_id) || (!store_id.empty() && !json::IsUUIDText(store_id)))
    co_return Admission{};
  std::optional<domain::AccountStanding> standing = standings_.Get(user_id);
  // A membership the kept standing lacks may be new (a store just set up, possibly on another
  // instance): only what was found is trusted from memory.
  if (!standing || (!store_id.empty() && !standing->RoleIn(store_id))) {
    const auto read_at = standings_.Now();
    auto read = co_await users_.GetStanding(ctx, user_id, std::chrono::seconds(kAccessLifetime));
    if (!read)
      co_return FailWrap("failed to check account", read.error());
    // A gone account is kept too: its tokens keep failing without a read each.
    standing = read->value_or(domain::AccountStanding{});
    standings_.Put(user_id, *standing, read_at);
  }
  if (!standing->is_active || standing->deleted || standing->token_generation != issue.generation)
    co_return Admission{};
  // A family's generation only moves on, and no token is issued in a family after that.
  if (!issue.family_id.empty() &&
      standing->FamilyGeneration(issue.family_id) > issue.family_generation)
    co_return Admission{};
  if (store_id.empty())
    co_return Admission{.current = true, .role = std::nullopt};
  const std::optional<platform::Role> role = standing->RoleIn(store_id);
  co_return Admission{.current = role.has_value(), .role = role};
}

Task<Result<>> UserService::SweepRefreshTokens(const Context& ctx) {
  auto swept = co_await refresh_tokens_.Sweep(ctx);
  if (!swept)
    co_return Fail(swept.error());
  co_return Result<>{};
}

Task<Result<domain::User>> UserService::GetProfile(const Context& ctx, const std::string& user_id) {
  auto read = co_await users_.GetByID(ctx, user_id);
  if (!read) {
    co_return FailWrap("failed to get profile", read.error());
  }
  std::optional<domain::User>& found = *read;
  if (!found)
    co_return Fail(kErrUserNotFound);
  co_return std::move(*found);
}

// The user with that id, or ErrUserNotFound; a failed read is logged and wrapped.
Task<Result<domain::User>> UserService::ExistingUser(const Context& ctx,
                                                     const std::string& user_id) {
  auto read = co_await users_.GetByID(ctx, user_id);
  if (!read) {
    co_return FailWrap("failed to get user", read.error());
  }
  std::optional<domain::User>& found = *read;
  if (!found)
    co_return Fail(kErrUserNotFound);
  co_return std::move(*found);
}

Task<Result<>> UserService::UpdateProfile(const Context& ctx, const std::string& user_id,
                                          const ports::UpdateProfileRequest& req) {
  auto user = co_await ExistingUser(ctx, user_id);
  if (!user)
    co_return Fail(user.error());
  const repository::UserRepository::ProfileChange change{req.first_name, req.last_name, req.phone,
                                                         req.avatar};
  auto saved = co_await users_.UpdateProfile(ctx, user_id, change);
  if (!saved)
    co_return FailWrap("failed to update profile", saved.error());
  if (!*saved)
    co_return Fail(kErrUserNotFound);
  log_.Infof(ctx, "User profile updated: %s", user->email);
  co_return Result<>{};
}

Task<Result<>> UserService::ChangePassword(const Context& ctx, const std::string& user_id,
                                           const ports::ChangePasswordRequest& req) {
  auto user = co_await ExistingUser(ctx, user_id);
  if (!user)
    co_return Fail(user.error());
  domain::User& u = *user;
  if (!co_await PasswordMatches(u.password_hash, req.current_password)) {
    co_return Fail(errors::InvalidArgument("current password is incorrect"));
  }
  auto hash = co_await HashPassword(req.new_password);
  if (!hash) {
    co_return FailWrap("failed to hash password", hash.error());
  }
  auto saved = co_await users_.SetPasswordHash(ctx, user_id, *hash);
  if (!saved)
    co_return FailWrap("failed to update password", saved.error());
  if (!*saved)
    co_return Fail(kErrUserNotFound);
  // The new password ended every token of the account; this process stops taking them at once.
  standings_.Forget(user_id);
  log_.Infof(ctx, "Password changed for user: %s", u.email);
  co_return Result<>{};
}

Task<Result<>> UserService::SendResetMail(const domain::User& user, const std::string& token) {
  const std::string link = mail_.reset_url + token;
  const std::string href = http::HtmlEscape(link);
  mail::Message m{
      .from = mail_.from,
      .to = user.email,
      .subject = "Reset your Kovalta password",
      .body =
          "Someone asked to reset the password of your Kovalta account.\r\n\r\n"
          "To choose a new password, open this link within one hour:\r\n" +
          link +
          "\r\n\r\nIf you did not ask for this, ignore this message; your password "
          "stays as it is.\r\n",
      // The same words with the link as a button, for readers that show HTML.
      .html =
          "<!DOCTYPE html>\r\n<html><body style=\"font-family: sans-serif\">\r\n"
          "<p>Someone asked to reset the password of your Kovalta account.</p>\r\n"
          "<p>To choose a new password, use this button within one hour:</p>\r\n"
          "<p><a href=\"" +
          href +
          "\" style=\"display: inline-block; padding: 10px 20px; background: #2563eb; "
          "color: #ffffff; text-decoration: none; border-radius: 4px\">Choose a new "
          "password</a></p>\r\n<p>Or open this link: " +
          href +
          "</p>\r\n<p>If you did not ask for this, ignore this message; your password "
          "stays as it is.</p>\r\n</body></html>\r\n",
  };
  auto job = [this, &m] { return mail::WriteToOutbox(mail_.outbox_dir, m); };
  auto written = co_await cpu::Run(job);
  if (!written)
    co_return Fail(written.error());
  co_return Result<>{};
}

Task<Result<>> UserService::ForgotPassword(const Context& ctx, const std::string& email) {
  auto read = co_await users_.GetByEmail(ctx, email);
  if (!read) {
    co_return FailWrap("failed to get user", read.error());
  }
  std::optional<domain::User>& found = *read;
  // Either way the request costs one hash check, which outweighs everything else done for a
  // known address (a token row and a message file): how long the answer takes does not tell
  // whether the address has an account.
  const std::string nothing = "no password";
  co_await CheckAgainstNoAccount(nothing);
  if (!found) {
    log_.Warnf(ctx, "Password reset requested for non-existent email: %s", email);
    co_return Result<>{};
  }
  domain::User& u = *found;
  log_.Infof(ctx, "Password reset initiated for user: %s", u.email);
  if (!mail_.Configured()) {
    log_.Warnf(ctx, "Password reset e-mail not sent: mail delivery is not configured");
    co_return Result<>{};
  }
  // Only the token's hash is kept: a leaked table row cannot reset anything. So a pending token
  // cannot be sent again, and a new request adds a token beside it rather than replacing it:
  // both work until their own expiry, and someone who asks again and again for another's
  // address cannot keep spoiling the link the owner is about to use. The owner's mailbox is
  // spared by the cap: at most kResetsPerHour messages an hour.
  const std::string token = uuid::RandomHex(32);
  const std::string token_hash = digest::Sha256Hex(token);
  const std::string user_id = u.id;
  const auto expiry =
      timeutil::Now() + std::chrono::duration_cast<std::chrono::nanoseconds>(kResetLifetime);
  // The account's row is locked from the count to the insert: instances answering at once
  // still send no more than the cap.
  auto transaction = pg::Transact<bool>(
      *pool_, ctx,
      [this, ctx, user_id, token_hash, expiry](pg::AfterCommit&) -> Task<Result<bool>> {
        if (auto locked = co_await users_.LockUser(ctx, user_id); !locked)
          co_return Fail(locked.error());
        auto recent = co_await users_.RecentResets(ctx, user_id);
        if (!recent)
          co_return Fail(recent.error());
        if (*recent >= kResetsPerHour)
          co_return false;
        if (auto saved = co_await users_.AddResetToken(ctx, user_id, token_hash, expiry); !saved)
          co_return Fail(saved.error());
        co_return true;
      });
  auto added = co_await std::move(transaction);
  if (!added)
    co_return FailWrap("failed to save reset token", added.error());
  if (!*added) {
    log_.Warnf(ctx, "Password reset e-mail not sent: %d sent to this account within the hour",
               kResetsPerHour);
    co_return Result<>{};
  }
  // The answer is the same whether or not the message could be written.
  if (auto sent = co_await SendResetMail(u, token); !sent) {
    log_.Errorf(ctx, "Error sending password reset e-mail: %v", sent.error());
  }
  co_return Result<>{};
}

Task<Result<>> UserService::ResetPassword(const Context& ctx, const std::string& token,
                                          const std::string& new_password) {
  log_.Infof(ctx, "Password reset attempt with token");
  // A token is checked before the costly hash, so guessing tokens costs the guesser, not the
  // CPU pool. The update checks it again: one use of a token wins.
  const std::string token_hash = digest::Sha256Hex(token);
  auto known = co_await users_.ResetTokenValid(ctx, token_hash);
  if (!known)
    co_return Fail(known.error());
  if (!*known)
    co_return Fail(errors::InvalidArgument("invalid or expired reset token"));
  auto hash = co_await HashPassword(new_password);
  if (!hash) {
    co_return FailWrap("failed to hash password", hash.error());
  }
  auto reset = co_await users_.ResetPassword(ctx, token_hash, *hash);
  if (!reset)
    co_return Fail(reset.error());
  const std::optional<repository::UserRepository::Reset>& done = *reset;
  if (!done)
    co_return Fail(errors::InvalidArgument("invalid or expired reset token"));
  standings_.Forget(done->id);
  log_.Infof(ctx, "Password reset for user: %s", done->email);
  co_return Result<>{};
}

}  // namespace service
