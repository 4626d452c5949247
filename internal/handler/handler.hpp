#pragma once

#include <memory>

#include "internal/service/container.hpp"
#include "pkg/http/context.hpp"
#include "pkg/logger/logger.hpp"

namespace handler {

// The HTTP handlers of every endpoint area; one Handler serves all requests and keeps no
// per-request state.
class Handler {
 public:
  Handler(std::shared_ptr<service::ServiceContainer> svc, logger::Logger& log)
      : svc_(std::move(svc)), log_(log) {}

  // GET /health: {"status":"healthy","timestamp":<UTC, RFC 3339>,"version":"1.0.0"}, no envelope.
  Task<void> HealthCheck(http::Ctx& c);

  // Accounts.
  Task<void> SignUp(http::Ctx& c);
  Task<void> Login(http::Ctx& c);
  Task<void> RefreshToken(http::Ctx& c);
  Task<void> ForgotPassword(http::Ctx& c);
  Task<void> ResetPassword(http::Ctx& c);
  Task<void> GetProfile(http::Ctx& c);
  Task<void> UpdateProfile(http::Ctx& c);
  Task<void> ChangePassword(http::Ctx& c);

  // Store and settings.
  Task<void> SetupStore(http::Ctx& c);
  Task<void> GetSettings(http::Ctx& c);
  Task<void> UpdateSettings(http::Ctx& c);
  Task<void> UpdateCurrency(http::Ctx& c);

 private:
  std::shared_ptr<service::ServiceContainer> svc_;
  logger::Logger& log_;
};

// A text value set by the token check; empty when missing or not text.
std::string ContextText(const http::Ctx& c, const char* key);
// {"message":text}
std::string MessageJSON(std::string_view text);

}  // namespace handler
