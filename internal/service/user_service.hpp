#pragma once

#include <chrono>
#include <string>

#include "config/config.hpp"
#include "internal/core/ports/services.hpp"
#include "internal/service/account_standings.hpp"
#include "internal/service/container.hpp"

namespace service {

using context::Context;

// Claims of the tokens the account service issues.
struct UserClaims {
  std::string user_id, store_id, email, issuer, token_type;
  int64_t expires_at = 0, not_before = 0, issued_at = 0;
  // The account's token generation at issue ("gen").
  int64_t generation = 0;
  // A refresh token's own id ("jti"); its hash names its row in refresh_tokens.
  std::string token_id;
};

class UserService : public ports::UserService {
 public:
  // Accounts the token check remembers at once; past that it starts over.
  static constexpr size_t kStandingsKept = 10000;

  UserService(RepoContainer repo, logger::Logger& log, std::string jwt_secret,
              config::MailConfig mail, std::chrono::seconds account_check)
      : repo_(std::move(repo)),
        log_(log),
        jwt_secret_(std::move(jwt_secret)),
        mail_(std::move(mail)),
        standings_(account_check, kStandingsKept) {}

  Task<Result<domain::User>> Register(const Context& ctx,
                                      const ports::RegisterRequest& req) override;
  Task<Result<ports::LoginResponse>> Login(const Context& ctx,
                                           const ports::LoginRequest& req) override;
  Task<Result<ports::LoginResponse>> RefreshToken(const Context& ctx,
                                                  const std::string& refresh_token) override;
  Task<Result<>> ForgotPassword(const Context& ctx, const std::string& email) override;
  Task<Result<>> ResetPassword(const Context& ctx, const std::string& token,
                               const std::string& new_password) override;
  Task<Result<domain::User>> GetProfile(const Context& ctx, const std::string& user_id) override;
  Task<Result<>> UpdateProfile(const Context& ctx, const std::string& user_id,
                               const ports::UpdateProfileRequest& req) override;
  Task<Result<>> ChangePassword(const Context& ctx, const std::string& user_id,
                                const ports::ChangePasswordRequest& req) override;
  Task<Result<Admission>> TokenCurrent(const Context& ctx, const std::string& user_id,
                                       const std::string& store_id, int64_t generation) override;
  // Drops what the token check keeps of the user (their memberships changed here).
  void ForgetStanding(const std::string& user_id) { standings_.Forget(user_id); }
  Task<Result<>> SweepRefreshTokens(const Context& ctx) override;

  [[nodiscard]] std::string GenerateAccessToken(const domain::User& user,
                                                const std::string& store_id) const;
  // A refresh token: its id names its row in refresh_tokens, and its expiry is the row's.
  struct RefreshGrant {
    std::string token_id;
    int64_t expires_at = 0;  // seconds since 1970
  };
  [[nodiscard]] std::string GenerateRefreshToken(const domain::User& user,
                                                 const RefreshGrant& grant) const;
  [[nodiscard]] Result<UserClaims> ValidateToken(const std::string& token) const;

 private:
  // Steps shared by Login and RefreshToken: the store id, then both tokens, the refresh token
  // being the one already recorded for grant.
  Task<Result<ports::LoginResponse>> IssueTokens(const Context& ctx, const domain::User& user,
                                                 const RefreshGrant& grant);
  Task<Result<domain::User>> ExistingUser(const Context& ctx, const std::string& user_id);
  Task<Result<>> SendResetMail(const domain::User& user, const std::string& token);

  RepoContainer repo_;
  logger::Logger& log_;
  std::string jwt_secret_;
  config::MailConfig mail_;
  AccountStandings standings_;
};

}  // namespace service
