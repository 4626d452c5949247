#pragma once

#include <chrono>
#include <string>

#include "config/config.hpp"
#include "internal/accounts/account_standings.hpp"
#include "internal/accounts/refresh_token_repository.hpp"
#include "internal/accounts/user_repository.hpp"
#include "internal/core/domain/models.hpp"
#include "internal/core/ports/requests.hpp"
#include "internal/core/ports/responses.hpp"
#include "internal/platform/parts.hpp"
#include "internal/platform/principal.hpp"
#include "internal/stores/store_repository.hpp"
#include "pkg/pg/transact.hpp"

namespace service {

using context::Context;

// Claims of the tokens the account service issues.
struct UserClaims {
  std::string user_id, store_id, email, issuer, token_type;
  int64_t expires_at = 0, not_before = 0, issued_at = 0;
  // The account's token generation at issue ("gen").
  int64_t generation = 0;
  // The login's token family ("fam") and its generation at issue ("fgen"); no family for a
  // token from before families.
  std::string family_id;
  int64_t family_generation = 0;
  // A refresh token's own id ("jti"); its hash names its row in refresh_tokens.
  std::string token_id;
};

class UserService {
 public:
  // Accounts the token check remembers at once; past that it starts over.
  static constexpr size_t kStandingsKept = 10000;

  explicit UserService(const platform::Parts& parts)
      : pool_(parts.pool),
        users_(parts.db),
        refresh_tokens_(parts.db),
        stores_(parts.db),
        log_(parts.log),
        jwt_secret_(parts.token_key),
        mail_(parts.cfg.mail),
        standings_(std::chrono::seconds(std::max<int64_t>(parts.cfg.jwt.account_check_seconds, 0)),
                   kStandingsKept) {}

  // Where a login, a refresh or a switch of store comes from, as its session shows it.
  using Client = repository::RefreshTokenRepository::Client;

  Task<Result<domain::User>> Register(const Context& ctx, const ports::RegisterRequest& req);
  // Starts a session (a family of refresh tokens) acting for the store the request names, or
  // the one ChooseStore chooses without a name; a store the user is not a member of is refused
  // (403).
  Task<Result<ports::LoginResponse>> Login(const Context& ctx, const ports::LoginRequest& req,
                                           Client client);
  Task<Result<ports::LoginResponse>> RefreshToken(const Context& ctx,
                                                  const std::string& refresh_token, Client client);
  // Starts another session of the caller, acting for another of their stores (403 when they are
  // not a member there); the caller's own session stays as it is.
  Task<Result<ports::LoginResponse>> SwitchStore(const Context& ctx,
                                                 const platform::Principal& caller,
                                                 const std::string& store_id, Client client);
  // The caller's sessions, the one their token belongs to marked current.
  Task<Result<std::vector<domain::Session>>> Sessions(const Context& ctx,
                                                      const platform::Principal& caller);
  // Ends the user's session family_id: its access and refresh tokens stop at once here, and
  // within [jwt] account_check_seconds on other instances. Not found (404) when the user has no
  // such session.
  Task<Result<>> EndSession(const Context& ctx, const std::string& user_id,
                            const std::string& family_id);
  Task<Result<>> ForgotPassword(const Context& ctx, const std::string& email);
  Task<Result<>> ResetPassword(const Context& ctx, const std::string& token,
                               const std::string& new_password);
  Task<Result<domain::User>> GetProfile(const Context& ctx, const std::string& user_id);
  Task<Result<>> UpdateProfile(const Context& ctx, const std::string& user_id,
                               const ports::UpdateProfileRequest& req);
  Task<Result<>> ChangePassword(const Context& ctx, const std::string& user_id,
                                const ports::ChangePasswordRequest& req);
  // Whether an access token issued at that token generation for that store (empty: none) in
  // that token family (empty: none) still speaks for the user: the account exists, is active, is
  // not deleted, neither its generation nor the family's has moved on since, and the user is a
  // member of the store; with the user's role there. What was read of the account may be up to
  // [jwt] account_check_seconds old (a change made by this process is seen at once); a
  // membership missing is read again.
  struct Admission {
    bool current = false;
    std::optional<platform::Role> role;
  };
  struct Issue {
    int64_t generation = 0;
    std::string family_id;
    int64_t family_generation = 0;
  };
  Task<Result<Admission>> TokenCurrent(const Context& ctx, const std::string& user_id,
                                       const std::string& store_id, Issue issue);
  // Drops what the token check keeps of the user (their memberships changed here).
  void ForgetStanding(const std::string& user_id) { standings_.Forget(user_id); }
  // Removes the refresh tokens expired for more than a day.
  Task<Result<>> SweepRefreshTokens(const Context& ctx);

  // A refresh token: its id names its row in refresh_tokens, and its expiry is the row's; it
  // and the access tokens issued with it belong to the family at that generation.
  struct RefreshGrant {
    std::string token_id;
    int64_t expires_at = 0;  // seconds since 1970
    std::string family_id;
    int64_t family_generation = 0;
  };
  [[nodiscard]] std::string GenerateAccessToken(const domain::User& user,
                                                const std::string& store_id,
                                                const RefreshGrant& grant) const;
  [[nodiscard]] std::string GenerateRefreshToken(const domain::User& user,
                                                 const RefreshGrant& grant) const;
  [[nodiscard]] Result<UserClaims> ValidateToken(const std::string& token) const;

 private:
  // The user's stores, owned first, then as they joined (at most
  // StoreRepository::kStoresListed), and the one a new token acts for: the one named when the
  // user is a member there; else their only store, else the one they own, else none while they
  // belong to several. A named store the user is not a member of is refused (403) when
  // refuse_other, else passed over as if none was named.
  struct StoreChoice {
    std::vector<domain::StoreMembership> stores;
    std::optional<std::string> store_id;
  };
  Task<Result<StoreChoice>> ChooseStore(const Context& ctx, const std::string& user_id,
                                        const std::optional<std::string>& named, bool refuse_other);
  // Starts a family of refresh tokens for the chosen store and issues its first tokens.
  Task<Result<ports::LoginResponse>> StartSession(const Context& ctx, const domain::User& user,
                                                  StoreChoice choice, Client client);
  // The answer of a login, a refresh or a switch: both tokens, the refresh token being the one
  // already recorded for grant, and the user's stores.
  [[nodiscard]] ports::LoginResponse IssueTokens(const domain::User& user,
                                                 const RefreshGrant& grant,
                                                 StoreChoice choice) const;
  Task<Result<domain::User>> ExistingUser(const Context& ctx, const std::string& user_id);
  Task<Result<>> SendResetMail(const domain::User& user, const std::string& token);

  std::shared_ptr<pg::Pool> pool_;
  repository::UserRepository users_;
  repository::RefreshTokenRepository refresh_tokens_;
  repository::StoreRepository stores_;
  logger::Logger& log_;
  std::string jwt_secret_;
  config::MailConfig mail_;
  AccountStandings standings_;
};

}  // namespace service
