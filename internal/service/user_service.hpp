#pragma once

#include <string>

#include "config/config.hpp"
#include "internal/core/ports/services.hpp"
#include "internal/service/container.hpp"

namespace service {

using context::Context;

// Claims of the tokens the account service issues.
struct UserClaims {
  std::string UserID, StoreID, Email, Issuer, TokenType;
  int64_t ExpiresAt = 0, NotBefore = 0, IssuedAt = 0;
};

class userService : public ports::UserService {
 public:
  userService(RepoContainer repo, logger::Logger& log, std::string jwtSecret,
              config::MailConfig mail)
      : repo_(std::move(repo)),
        log_(log),
        jwtSecret_(std::move(jwtSecret)),
        mail_(std::move(mail)) {}

  Task<Result<domain::User>> Register(const Context& ctx,
                                      const ports::RegisterRequest& req) override;
  Task<Result<ports::LoginResponse>> Login(const Context& ctx,
                                           const ports::LoginRequest& req) override;
  Task<Result<ports::LoginResponse>> RefreshToken(const Context& ctx,
                                                  const std::string& refreshToken) override;
  Task<Result<>> ForgotPassword(const Context& ctx, const std::string& email) override;
  Task<Result<>> ResetPassword(const Context& ctx, const std::string& token,
                               const std::string& newPassword) override;
  Task<Result<domain::User>> GetProfile(const Context& ctx, const std::string& userID) override;
  Task<Result<>> UpdateProfile(const Context& ctx, const std::string& userID,
                               const ports::UpdateProfileRequest& req) override;
  Task<Result<>> ChangePassword(const Context& ctx, const std::string& userID,
                                const ports::ChangePasswordRequest& req) override;

  std::string generateAccessToken(const domain::User& user, const std::string& storeID) const;
  std::string generateRefreshToken(const domain::User& user) const;
  Result<UserClaims> validateToken(const std::string& token) const;

 private:
  // Steps shared by Login and RefreshToken: the store id, then both tokens.
  Task<Result<ports::LoginResponse>> issueTokens(const Context& ctx, const domain::User& user);
  Task<Result<domain::User>> existingUser(const Context& ctx, const std::string& userID);
  Task<Result<>> sendResetMail(const domain::User& user, const std::string& token);

  RepoContainer repo_;
  logger::Logger& log_;
  std::string jwtSecret_;
  config::MailConfig mail_;
};

}  // namespace service
