#pragma once

#include "internal/accounts/user_service.hpp"
#include "internal/platform/area.hpp"

namespace handler {

// Accounts: sign-up, log-in, tokens, password reset and the profile.
class AccountsHandler : public Area {
 public:
  explicit AccountsHandler(const platform::Parts& parts)
      : Area(parts), user_service_(parts.Use<service::UserService>()) {}

  void Register(Routes& r);

  Task<void> SignUp(http::Ctx& c);
  Task<void> Login(http::Ctx& c);
  Task<void> RefreshToken(http::Ctx& c);
  Task<void> ForgotPassword(http::Ctx& c);
  Task<void> ResetPassword(http::Ctx& c);
  Task<void> GetProfile(http::Ctx& c, const Principal& p);
  Task<void> UpdateProfile(http::Ctx& c, const Principal& p);
  Task<void> ChangePassword(http::Ctx& c, const Principal& p);

 private:
  std::shared_ptr<service::UserService> user_service_;
};

}  // namespace handler
