#pragma once

#include "internal/accounts/user_service.hpp"
#include "internal/platform/area.hpp"

namespace handler {

// Accounts: sign-up, log-in, tokens, sessions, password reset and the profile.
class AccountsHandler : public Area {
 public:
  // trusted: the proxies whose forwarding headers name the client a session records.
  AccountsHandler(const platform::Parts& parts, std::shared_ptr<const http::TrustedProxies> trusted)
      : Area(parts),
        user_service_(parts.Use<service::UserService>()),
        trusted_(std::move(trusted)) {}

  void Register(Routes& r);

  Task<void> SignUp(http::Ctx& c);
  Task<void> Login(http::Ctx& c);
  Task<void> RefreshToken(http::Ctx& c);
  Task<void> ForgotPassword(http::Ctx& c);
  Task<void> ResetPassword(http::Ctx& c);
  Task<void> GetProfile(http::Ctx& c, const Principal& p);
  Task<void> UpdateProfile(http::Ctx& c, const Principal& p);
  Task<void> ChangePassword(http::Ctx& c, const Principal& p);
  Task<void> SwitchStore(http::Ctx& c, const Principal& p);
  Task<void> ListSessions(http::Ctx& c, const Principal& p);
  Task<void> EndSession(http::Ctx& c, const Principal& p);
  Task<void> Logout(http::Ctx& c, const Principal& p);

 private:
  void RegisterSessions(Routes& r);
  // Where the request comes from, as a session records it.
  [[nodiscard]] service::UserService::Client ClientOf(const http::Ctx& c) const;

  std::shared_ptr<service::UserService> user_service_;
  std::shared_ptr<const http::TrustedProxies> trusted_;
};

}  // namespace handler
