/*
 * Serves the HTTP side of store set-up, settings and currency changes. Register ties each route to
 * a permission, a description and a handler. The handlers bind the body, pass the caller's
 * Principal to a service and turn its result or error into the response, so the rules on stored
 * data stay in the services. Reading and conditionally changing settings share one JSON form,
 * record::ToJSON of the service's answer, which lets the state a client has read be compared with
 * the current one.
 */
#include "internal/stores/routes.hpp"
#include "internal/platform/json_route.hpp"
#include "pkg/json/binder.hpp"
#include "pkg/response/response.hpp"

namespace handler {
namespace {

// UpdateCurrency hands the bound value on with no check of its own, so these rules are what this
// handler relies on: "US" fails len=3, and three letters still have to pass iso4217.
struct CurrencyBody {
  std::string currency;
  static constexpr record::Member kMembers[] = {
      {.name = "currency", .rules = "required,len=3,iso4217"}};
};
BOOST_DESCRIBE_STRUCT(CurrencyBody, (), (currency))

}  // namespace

Task<void> StoresHandler::GetSettings(http::Ctx& c, const Principal& p) {
  // A principal without a user id is answered as an invalid argument before any service call,
  // because the per-user settings are looked up by this id.
  const std::string user_id = p.user_id;
  if (user_id.empty()) {
    response::WriteError(c, errors::Kind::kInvalidArgument, "User ID required");
    co_return;
  }
  auto settings = co_await settings_service_->GetSettings(c.ctx, p);
  if (!settings) {
    response::Fail(c, log_, "Failed to get settings", settings.error());
    co_return;
  }
  WriteTagged(c, record::ToJSON(*settings));
}

Area::Current StoresHandler::CurrentSettings() {
  // The lambda captures this, so the handler has to outlive the routes. As it is a coroutine, its
  // captures live in the lambda object, which must itself stay alive until the task has finished.
  return [this](http::Ctx& c, const Principal& p) -> Task<Result<std::string>> {
    // The locking read keeps the store's row from changing between the comparison and the update,
    // provided both run in the same transaction.
    auto settings = co_await settings_service_->GetSettingsForUpdate(c.ctx, p);
    if (!settings)
      co_return Fail(settings.error());
    co_return record::ToJSON(*settings);
  };
}

Task<void> StoresHandler::UpdateSettings(http::Ctx& c, const Principal& p) {
  const std::string user_id = p.user_id;
  if (user_id.empty()) {
    response::WriteError(c, errors::Kind::kInvalidArgument, "User ID required");
    co_return;
  }
  ports::UpdateSettingsRequest req;
  if (auto bound = json::BindJSON(c.req.body, req); !bound) {
    response::Fail(c, log_, "Invalid request body", bound.error());
    co_return;
  }
  auto settings = co_await settings_service_->UpdateSettings(c.ctx, p, req);
  if (!settings) {
    response::Fail(c, log_, "Failed to update settings", settings.error());
    co_return;
  }
  // The answer is the service's read-back and not the request, so members left out show their
  // stored values.
  WriteChanged(c, record::ToJSON(*settings), "Settings updated successfully");
}

Task<void> StoresHandler::UpdateCurrency(http::Ctx& c, const Principal& p) {
  CurrencyBody body;
  if (auto bound = json::BindJSON(c.req.body, body); !bound) {
    response::Fail(c, log_, "Currency required", bound.error());
    co_return;
  }
  if (auto done = co_await store_service_->UpdateCurrency(c.ctx, p, body.currency); !done) {
    response::Fail(c, log_, "Failed to update currency", done.error());
    co_return;
  }
  response::WriteSuccess(c, 200, MessageJSON("Currency updated successfully"));
}

void StoresHandler::Register(Routes& r) {
  const platform::JsonRoutes json(r, log_);
  json.POST<ports::SetupStoreRequest, domain::Store>(
      "/setup/store", "SetupStore", Permission::kAccount,
      {.doc = Operation("Set up the caller's store")
                  .Tag("Store")
                  .Text("One store per account: a caller who has one gets it back. Log in "
                        "again afterwards for a token that carries the store."),
       .status = 201,
       .answer = "The store.",
       .failure = "Failed to setup store"},
      [this](const context::Context& ctx, const Principal& p, const ports::SetupStoreRequest& req) {
        // Only the user id is passed on: a caller setting up a store need not have one in their
        // principal yet.
        return store_service_->SetupStore(ctx, p.user_id, req);
      });
  auto settings = r.signed_in.Group("/settings");
  settings.GET("", "GetSettings", Permission::kStoreRead, Bind(*this, &StoresHandler::GetSettings));
  r.doc.Describe("GetSettings", Operation("Read the store's settings")
                                    .Tag("Store")
                                    .Answer<ports::SettingsResponse>(200, "The settings.")
                                    .Tagged()
                                    .Refuses({404}));
  // IfMatch gets the producer of the current settings beside the handler, so the condition can be
  // judged before UpdateSettings runs.
  settings.PUT("", "UpdateSettings", Permission::kStoreSettings,
               IfMatch(CurrentSettings(), Bind(*this, &StoresHandler::UpdateSettings)));
  r.doc.Describe("UpdateSettings",
                 Operation("Change the store's settings")
                     .Tag("Store")
                     .Text("Members left out, or empty texts, keep their stored values.")
                     .Body<ports::UpdateSettingsRequest>()
                     .AnswerChanged<ports::SettingsResponse>("The settings as changed.")
                     .Conditional()
                     .Refuses({404}));
  settings.POST("/currency", "UpdateCurrency", Permission::kStoreSettings,
                Bind(*this, &StoresHandler::UpdateCurrency));
  r.doc.Describe("UpdateCurrency", Operation("Change the store's currency")
                                       .Tag("Store")
                                       .Body<CurrencyBody>()
                                       .AnswerMessage(200, "The currency is changed.")
                                       .Refuses({404}));
}

}  // namespace handler

namespace stores {

// The routes hold references to the handler through Bind and CurrentSettings, so the app keeps the
// object rather than leaving it to this function's scope.
void Attach(platform::App& app) {
  app.Keep<handler::StoresHandler>(app.parts).Register(app.routes);
}

}  // namespace stores
