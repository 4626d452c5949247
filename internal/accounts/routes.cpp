/*
 * Turns HTTP requests about accounts into calls on the user service and writes the results as
 * JSON. A handler that takes a body binds it first, then awaits the service; a failure at either
 * step goes to response::Fail and ends the handler, so a request gets one answer. Register puts
 * the routes that need no login in the /auth group and the others on r.signed_in, whose handlers
 * also receive the caller's Principal. Attach creates the handler, lets it register its routes and
 * schedules the hourly sweep. The members shared between requests are the service and the proxy
 * list; all else lives in the handlers' locals.
 */
#include "internal/accounts/routes.hpp"
#include "internal/platform/errors.hpp"
#include "pkg/http/clientip.hpp"
#include "pkg/json/binder.hpp"
#include "pkg/response/response.hpp"

namespace handler {
namespace {

// Bodies declared by the handlers themselves: their failure paths are the field names alone.
struct RefreshBody {
  // The only credential the refresh route reads: that route is public and its handler gets no
  // Principal.
  std::string refresh_token;
  static constexpr record::Member kMembers[] = {{.name = "refresh_token", .rules = "required"}};
};
// Boost.Describe reflects only the members listed here, so a new field has to be added to this
// list as well as to the struct.
BOOST_DESCRIBE_STRUCT(RefreshBody, (), (refresh_token))

struct ForgotBody {
  std::string email;
  static constexpr record::Member kMembers[] = {{.name = "email", .rules = "required,email"}};
};
BOOST_DESCRIBE_STRUCT(ForgotBody, (), (email))

struct ResetBody {
  std::string token, new_password;
  // The length rule applies to the new password; the token only has to be present, and whether it
  // can still be used is not decided at binding.
  static constexpr record::Member kMembers[] = {
      {.name = "token", .rules = "required"},
      {.name = "new_password", .rules = "required,min=8"},
  };
};
BOOST_DESCRIBE_STRUCT(ResetBody, (), (token, new_password))

struct SwitchStoreBody {
  std::string store_id;
  static constexpr record::Member kMembers[] = {
      {.name = "store_id", .flags = record::kUUID, .rules = "required"}};
};
BOOST_DESCRIBE_STRUCT(SwitchStoreBody, (), (store_id))

// The answer of a login, a refresh and a switch of store.
std::string TokensJSON(const ports::LoginResponse& r) {
  // An expires_in of 900 is written as the bare number 900, while both tokens are written as
  // strings. Login, RefreshToken and SwitchStore share this function, so a key changed here
  // changes for all three.
  json::Writer w;
  w.BeginObject().Key("access_token").String(r.access_token).Key("expires_in").Int(r.expires_in);
  w.Key("refresh_token").String(r.refresh_token);
  w.Key("stores");
  record::Write(w, r.stores);
  w.Key("user");
  // The key is already written at this point, so a missing user needs an explicit null; with
  // nothing written the object would hold a key without a value.
  if (r.user) {
    domain::WriteJSON(w, *r.user);
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

// Creates the account without logging it in: the answer holds a message and the user but no
// tokens, so the client has to call Login next.
Task<void> AccountsHandler::SignUp(http::Ctx& c) {
  ports::RegisterRequest req;
  if (auto bound = json::BindJSON(c.req.body, req); !bound) {
    response::Fail(c, log_, "Invalid request body", bound.error());
    // Fail has written the answer by now. Without this return the handler would go on to the
    // service with a body that did not bind, and then answer a second time.
    co_return;
  }
  // req lives in the coroutine frame, so a reference to it stays valid while this handler is
  // suspended in the service.
  auto user = co_await user_service_->Register(c.ctx, req);
  if (!user) {
    response::Fail(c, log_, "Registration failed", user.error());
    co_return;
  }
  json::Writer w;
  w.BeginObject()
      .Key("message")
      .String("Registration successful. Please login to continue.")
      .Key("user");
  // The user goes out through UserView rather than as the whole domain::User, so a member added to
  // the domain type stays out of the answer until the view has it too.
  domain::WriteJSON(w, record::ViewOf<domain::UserView>(*user));
  w.EndObject();
  // The status and the two keys are repeated by hand in the SignUp entry of Register; change them
  // together.
  response::WriteSuccess(c, 201, w.Take());
}

// Binds the credentials and hands them on with the address and user agent of the request, which
// the new session keeps to show where it was started.
Task<void> AccountsHandler::Login(http::Ctx& c) {
  ports::LoginRequest req;
  if (auto bound = json::BindJSON(c.req.body, req); !bound) {
    response::Fail(c, log_, "Invalid request body", bound.error());
    co_return;
  }
  auto resp = co_await user_service_->Login(c.ctx, req, ClientOf(c));
  if (!resp) {
    response::Fail(c, log_, "Login failed", resp.error());
    co_return;
  }
  response::WriteSuccess(c, 200, TokensJSON(*resp));
}

// Works without a signed-in caller, because a client refreshes when its access token has run out
// or is about to; the token in the body has to identify the session.
Task<void> AccountsHandler::RefreshToken(http::Ctx& c) {
  RefreshBody body;
  if (auto bound = json::BindJSON(c.req.body, body); !bound) {
    response::Fail(c, log_, "Invalid request", bound.error());
    co_return;
  }
  // The client is read anew at each refresh, since a session shows where its last refresh came
  // from and not just its login.
  auto resp = co_await user_service_->RefreshToken(c.ctx, body.refresh_token, ClientOf(c));
  if (!resp) {
    response::Fail(c, log_, "Invalid token", resp.error());
    co_return;
  }
  // The presented refresh token is spent: the answer carries the one to use next.
  response::WriteSuccess(c, 200, TokensJSON(*resp));
}

// Binding covers only the form of store_id. Whether the caller is a member of that store is for
// the service to say, and its refusal comes back through Fail.
Task<void> AccountsHandler::SwitchStore(http::Ctx& c, const Principal& p) {
  SwitchStoreBody body;
  if (auto bound = json::BindJSON(c.req.body, body); !bound) {
    response::Fail(c, log_, "Invalid request", bound.error());
    co_return;
  }
  auto resp = co_await user_service_->SwitchStore(c.ctx, p, body.store_id, ClientOf(c));
  if (!resp) {
    response::Fail(c, log_, "Failed to switch store", resp.error());
    co_return;
  }
  response::WriteSuccess(c, 200, TokensJSON(*resp));
}

// The service gets the whole Principal and not just the user id: the family_id in it tells the
// caller's own session from the others in the list.
Task<void> AccountsHandler::ListSessions(http::Ctx& c, const Principal& p) {
  auto sessions = co_await user_service_->Sessions(c.ctx, p);
  if (!sessions) {
    response::Fail(c, log_, "Failed to list sessions", sessions.error());
    co_return;
  }
  response::WriteSuccess(c, 200, ListJSON(*sessions));
}

// Ends the session named in the path, paired with the caller's own user_id. The repository matches
// on both, so the id of another account's session finds nothing to end.
Task<void> AccountsHandler::EndSession(http::Ctx& c, const Principal& p) {
  // The name has to match the ":id" in the path given in RegisterSessions. The copy is owned by
  // the coroutine frame and so outlives the suspension below.
  const std::string id(c.Param("id"));
  if (auto done = co_await user_service_->EndSession(c.ctx, p.user_id, id); !done) {
    response::Fail(c, log_, "Failed to end session", done.error());
    co_return;
  }
  response::WriteSuccess(c, 200, MessageJSON("Session ended"));
}

// The same service call as EndSession, but the session is the one the caller's own token belongs
// to, taken from the Principal. No id is read from the request, and the account's other sessions
// stay.
Task<void> AccountsHandler::Logout(http::Ctx& c, const Principal& p) {
  if (auto done = co_await user_service_->EndSession(c.ctx, p.user_id, p.family_id); !done) {
    response::Fail(c, log_, "Failed to log out", done.error());
    co_return;
  }
  response::WriteSuccess(c, 200, MessageJSON("Logged out successfully"));
}

service::UserService::Client AccountsHandler::ClientOf(const http::Ctx& c) const {
  // Used by the three handlers that issue tokens. The address is worked out with the list of
  // trusted proxies, because behind a proxy the peer of the connection is not the client. A
  // request without a User-Agent header gives an empty string and is not refused.
  return {.address = http::ClientIP(c.req, *trusted_),
          .user_agent = std::string(c.Header("User-Agent").value_or(""))};
}

Task<void> AccountsHandler::ForgotPassword(http::Ctx& c) {
  ForgotBody body;
  if (auto bound = json::BindJSON(c.req.body, body); !bound) {
    response::Fail(c, log_, "Invalid request", bound.error());
    co_return;
  }
  if (auto done = co_await user_service_->ForgotPassword(c.ctx, body.email); !done) {
    response::Fail(c, log_, "Failed to process request", done.error());
    co_return;
  }
  // Worded with "if" so that it holds for an unknown address too. A different text or status for
  // that case would tell the sender which addresses have accounts.
  response::WriteSuccess(
      c, 200,
      MessageJSON("If an account exists with this email, a password reset link will be sent."));
}

// The reset token takes the place of a login: the body names no account, and the repository finds
// the user from the token. The answer carries no tokens, so the client logs in with the new
// password afterwards.
Task<void> AccountsHandler::ResetPassword(http::Ctx& c) {
  ResetBody body;
  if (auto bound = json::BindJSON(c.req.body, body); !bound) {
    response::Fail(c, log_, "Invalid request", bound.error());
    co_return;
  }
  if (auto done = co_await user_service_->ResetPassword(c.ctx, body.token, body.new_password);
      !done) {
    response::Fail(c, log_, "Failed to reset password", done.error());
    co_return;
  }
  response::WriteSuccess(c, 200, MessageJSON("Password has been reset successfully."));
}

Task<void> AccountsHandler::GetProfile(http::Ctx& c, const Principal& p) {
  const std::string user_id = p.user_id;
  // Stops an empty id before the service is asked. There is no error object to pass on at this
  // point, so WriteError takes the kind and the text directly, where the other failures go through
  // Fail.
  if (user_id.empty()) {
    response::WriteError(c, errors::Kind::kInvalidArgument, "User ID required");
    co_return;
  }
  auto user = co_await user_service_->GetProfile(c.ctx, user_id);
  if (!user) {
    response::Fail(c, log_, "Failed to get profile", user.error());
    co_return;
  }
  // The same view as in SignUp, so both routes show the same fields of an account.
  response::WriteSuccess(c, 200, domain::ToJSON(record::ViewOf<domain::UserView>(*user)));
}

Task<void> AccountsHandler::UpdateProfile(http::Ctx& c, const Principal& p) {
  const std::string user_id = p.user_id;
  if (user_id.empty()) {
    response::WriteError(c, errors::Kind::kInvalidArgument, "User ID required");
    co_return;
  }
  // The body is bound after the id check, so a request that fails on both is told about the
  // missing user id.
  ports::UpdateProfileRequest req;
  if (auto bound = json::BindJSON(c.req.body, req); !bound) {
    response::Fail(c, log_, "Invalid request body", bound.error());
    co_return;
  }
  if (auto done = co_await user_service_->UpdateProfile(c.ctx, user_id, req); !done) {
    response::Fail(c, log_, "Failed to update profile", done.error());
    co_return;
  }
  response::WriteSuccess(c, 200, MessageJSON("Profile updated successfully"));
}

// The account is the one in the Principal. The body has no say in it, so a caller can change the
// password of their own account alone.
Task<void> AccountsHandler::ChangePassword(http::Ctx& c, const Principal& p) {
  const std::string user_id = p.user_id;
  if (user_id.empty()) {
    response::WriteError(c, errors::Kind::kInvalidArgument, "User ID required");
    co_return;
  }
  ports::ChangePasswordRequest req;
  if (auto bound = json::BindJSON(c.req.body, req); !bound) {
    response::Fail(c, log_, "Invalid request body", bound.error());
    co_return;
  }
  if (auto done = co_await user_service_->ChangePassword(c.ctx, user_id, req); !done) {
    response::Fail(c, log_, "Failed to change password", done.error());
    co_return;
  }
  // The answer is a bare message without new tokens, so the client has nothing to go on with until
  // it logs in again.
  response::WriteSuccess(c, 200, MessageJSON("Password changed successfully"));
}

// Enters each route twice: on the router with its path and handler, and in the API document with
// its description. The operation name, such as "SignUp", ties the two together, so a rename has to
// be made in both places.
void AccountsHandler::Register(Routes& r) {
  // Paths in this group are joined to the prefix: "/signup" is served as "/auth/signup" below the
  // path of r.api. The handlers bound to it take only the Ctx.
  auto auth = r.api.Group("/auth");
  auth.POST("/signup", "SignUp", Bind(*this, &AccountsHandler::SignUp));
  // Public() marks the operation as open in the document; it goes with the routes of the auth
  // group and is left out for those on r.signed_in. The answer is spelled out with ObjectOf
  // because SignUp writes its object by hand.
  r.doc.Describe("SignUp", Operation("Create an account")
                               .Tag("Accounts")
                               .Public()
                               .Body<ports::RegisterRequest>()
                               .AnswerData(201, "The account; log in to get a token.",
                                           ObjectOf({{"message", record::Typed("string")},
                                                     {"user", record::Ref("User")}}))
                               .Refuses({409}));
  auth.POST("/login", "Login", Bind(*this, &AccountsHandler::Login));
  // The choice of store is made in the service and described here in plain words, so a change to
  // that order needs this text changed as well.
  r.doc.Describe("Login", Operation("Log in")
                              .Tag("Accounts")
                              .Public()
                              .Body<ports::LoginRequest>()
                              .Text("Starts a session acting for the store named in store_id (403 "
                                    "\"Not a member of this store\" for one not the account's), "
                                    "else for the account's only store, else for the one it owns, "
                                    "else for none until one is chosen (switch-store).")
                              .Answer<ports::LoginResponse>(
                                  200, "The tokens, the account and the stores it belongs to.")
                              .Refuses({401, 403}));
  auth.POST("/refresh", "RefreshToken", Bind(*this, &AccountsHandler::RefreshToken));
  r.doc.Describe("RefreshToken",
                 Operation("Trade a refresh token for new tokens")
                     .Tag("Accounts")
                     .Public()
                     .Text("Spends the refresh token; presenting a spent one again revokes every "
                           "token of its family. The new tokens act for the session's store "
                           "while the account is still a member there, else for the one a login "
                           "naming none would choose.")
                     .Body<RefreshBody>()
                     .Answer<ports::LoginResponse>(200, "New tokens, as a login answers.")
                     .Refuses({401, 403}));
  auth.POST("/forgot-password", "ForgotPassword", Bind(*this, &AccountsHandler::ForgotPassword));
  r.doc.Describe("ForgotPassword",
                 Operation("Ask for a password reset message")
                     .Tag("Accounts")
                     .Public()
                     .Body<ForgotBody>()
                     .AnswerMessage(200, "The same answer whether or not the account exists."));
  auth.POST("/reset-password", "ResetPassword", Bind(*this, &AccountsHandler::ResetPassword));
  r.doc.Describe("ResetPassword", Operation("Set a new password with a reset token")
                                      .Tag("Accounts")
                                      .Public()
                                      .Body<ResetBody>()
                                      .AnswerMessage(200, "The password is changed."));
  // Routes on r.signed_in also name the permission they need, and their handlers receive the
  // Principal. This one is outside the auth group, so its path is "/profile" without "/auth".
  r.signed_in.GET("/profile", "GetProfile", Permission::kAccount,
                  Bind(*this, &AccountsHandler::GetProfile));
  r.doc.Describe("GetProfile", Operation("Read the caller's account")
                                   .Tag("Accounts")
                                   .Answer<domain::UserView>(200, "The account.")
                                   .Refuses({404}));
  r.signed_in.PUT("/profile", "UpdateProfile", Permission::kAccount,
                  Bind(*this, &AccountsHandler::UpdateProfile));
  r.doc.Describe("UpdateProfile", Operation("Change the caller's name, phone or avatar")
                                      .Tag("Accounts")
                                      .Body<ports::UpdateProfileRequest>()
                                      .AnswerMessage(200, "The profile is changed."));
  r.signed_in.POST("/change-password", "ChangePassword", Permission::kAccount,
                   Bind(*this, &AccountsHandler::ChangePassword));
  r.doc.Describe("ChangePassword",
                 Operation("Change the caller's password")
                     .Tag("Accounts")
                     .Text("Ends every token of the account: log in again afterwards.")
                     .Body<ports::ChangePasswordRequest>()
                     .AnswerMessage(200, "The password is changed."));
  // Without this call the four session routes would be neither served nor documented.
  RegisterSessions(r);
}

void AccountsHandler::RegisterSessions(Routes& r) {
  r.doc.Schemas().Name<domain::StoreMembership>("StoreMembership").Name<domain::Session>("Session");
  // The "/auth" is written out because r.signed_in does not share the prefix of the group made in
  // Register.
  r.signed_in.POST("/auth/switch-store", "SwitchStore", Permission::kAccount,
                   Bind(*this, &AccountsHandler::SwitchStore));
  r.doc.Describe("SwitchStore",
                 Operation("Start a session for another of the caller's stores")
                     .Tag("Accounts")
                     .Text("New tokens of a new session, acting for the store named; the "
                           "caller's own session stays as it is (log it out when done with it).")
                     .Body<SwitchStoreBody>()
                     .Answer<ports::LoginResponse>(200, "New tokens, as a login answers.")
                     .Refuses({403}));
  r.signed_in.GET("/auth/sessions", "ListSessions", Permission::kAccount,
                  Bind(*this, &AccountsHandler::ListSessions));
  // The 100 in this text repeats RefreshTokenRepository::kSessionsListed. It is plain text and
  // does not follow the constant.
  r.doc.Describe(
      "ListSessions",
      Operation("List the caller's sessions")
          .Tag("Accounts")
          .Text("Each login or switch of store is a session while its refresh token can renew "
                "it: the 100 most recently used, with where the login or the last refresh came "
                "from. The caller's own is marked current.")
          .Answer<std::vector<domain::Session>>(200,
                                                "The sessions, the most recently used first."));
  // The id is that of a token family, which is what the repository looks up when it ends a
  // session.
  r.signed_in.DELETE("/auth/sessions/:id", "EndSession", Permission::kAccount,
                     Bind(*this, &AccountsHandler::EndSession));
  r.doc.Describe("EndSession", Operation("End one of the caller's sessions")
                                   .Tag("Accounts")
                                   .Text("Its access and refresh tokens stop at once.")
                                   .AnswerMessage(200, "The session is ended.")
                                   .Refuses({404}));
  r.signed_in.POST("/auth/logout", "Logout", Permission::kAccount,
                   Bind(*this, &AccountsHandler::Logout));
  // The 404 is for a session that is no longer live: the repository ends only a family that a
  // refresh token can still renew, and reports when it found none.
  r.doc.Describe("Logout", Operation("End the caller's session")
                               .Tag("Accounts")
                               .Text("Its access and refresh tokens stop at once; the account's "
                                     "other sessions stay.")
                               .AnswerMessage(200, "The session is ended.")
                               .Refuses({404}));
}

}  // namespace handler

namespace accounts {

// Refresh tokens are swept hourly, a day after their own expiry.
void Attach(platform::App& app) {
  // The routes are bound to this very object, so it has to live as long as they can be called;
  // that is why it is made through Keep and not as a local.
  app.Keep<handler::AccountsHandler>(app.parts, app.routes.trusted).Register(app.routes);
  auto users = app.parts.Use<service::UserService>();
  // The lambda copies the service pointer, because it runs long after Attach has returned. A token
  // that expired at 12:00 on Monday can go from 12:00 on Tuesday, and is removed by the first run
  // after that.
  app.Every(std::chrono::hours(1), "Failed to sweep refresh tokens",
            [users](const context::Context& ctx) { return users->SweepRefreshTokens(ctx); });
}

}  // namespace accounts
