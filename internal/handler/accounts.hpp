/*
 * Declares the account endpoints; the handlers for sign-up, log-in, token refresh and password
 * reset take only the request, while those for the profile and password change also take a
 * Principal.
 */
#pragma once

#include "internal/handler/handler.hpp"

namespace handler {

// Accounts: sign-up, log-in, tokens, password reset and the profile.
class AccountsHandler : public Area {
 public:
  using Area::Area;

  void Register(Routes& r);

  Task<void> SignUp(http::Ctx& c);
  Task<void> Login(http::Ctx& c);
  Task<void> RefreshToken(http::Ctx& c);
  Task<void> ForgotPassword(http::Ctx& c);
  Task<void> ResetPassword(http::Ctx& c);
  Task<void> GetProfile(http::Ctx& c, const Principal& p);
  Task<void> UpdateProfile(http::Ctx& c, const Principal& p);
  Task<void> ChangePassword(http::Ctx& c, const Principal& p);
};

}  // namespace handler
