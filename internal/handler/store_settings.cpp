/*
 * Handles the store's set-up, settings and currency for the user whose id sits in the request
 * context. Each method calls one service and turns its result into a response. A body that does
 * not bind gives 400, and a failure reported by the service gives 500, whatever its kind.
 */
#include "internal/handler/handler.hpp"
#include "pkg/json/binder.hpp"
#include "pkg/response/response.hpp"

namespace handler {
namespace {

struct CurrencyBody {
  std::string Currency;
  static const json::Fields<CurrencyBody>& Schema() {
    // A function-local static: the table is built once, on the first call, and later calls get the
    // same object.
    static const auto f = json::Fields<CurrencyBody>("").Text(
        "currency", "Currency", &CurrencyBody::Currency, {json::Required(), json::Len(3)});
    return f;
  }
};

}  // namespace

Task<void> Handler::SetupStore(http::Ctx& c) {
  const std::string userID = ContextText(c, "user_id");
  // An empty id ends the request here, before the body is read or the service called.
  if (userID.empty()) {
    response::WriteError(c, 400, "User ID required");
    co_return;
  }
  ports::SetupStoreRequest req;
  // A body that does not bind is the client's error, so it is logged as a warning; a failure of
  // the service further down is logged as an error.
  if (auto bound = json::BindJSON(c.req.body, req); !bound) {
    log_.Warnf("Invalid store setup request: %v", bound.error());
    response::WriteError(c, 400, "Invalid request body", bound.error().Text());
    co_return;
  }
  auto store = co_await svc_->StoreService->SetupStore(c.ctx, userID, req);
  if (!store) {
    log_.Errorf("Error setting up store: %v", store.error());
    response::WriteError(c, 500, "Failed to setup store", store.error().Text());
    co_return;
  }
  response::WriteSuccess(c, 201, domain::ToJSON(*store));
}

Task<void> Handler::GetSettings(http::Ctx& c) {
  const std::string userID = ContextText(c, "user_id");
  if (userID.empty()) {
    response::WriteError(c, 400, "User ID required");
    co_return;
  }
  auto settings = co_await svc_->SettingsService->GetSettings(c.ctx, userID);
  if (!settings) {
    log_.Errorf("Error getting settings: %v", settings.error());
    response::WriteError(c, 500, "Failed to get settings", settings.error().Text());
    co_return;
  }
  json::Writer w;
  ports::WriteJSON(w, *settings);
  response::WriteSuccess(c, 200, w.Take());
}

Task<void> Handler::UpdateSettings(http::Ctx& c) {
  const std::string userID = ContextText(c, "user_id");
  if (userID.empty()) {
    response::WriteError(c, 400, "User ID required");
    co_return;
  }
  ports::UpdateSettingsRequest req;
  if (auto bound = json::BindJSON(c.req.body, req); !bound) {
    log_.Warnf("Invalid settings update request: %v", bound.error());
    response::WriteError(c, 400, "Invalid request body", bound.error().Text());
    co_return;
  }
  // The result is only tested for success, so the answer is a fixed message; a client that wants
  // the changed settings has to get them again.
  if (auto done = co_await svc_->SettingsService->UpdateSettings(c.ctx, userID, req); !done) {
    log_.Errorf("Error updating settings: %v", done.error());
    response::WriteError(c, 500, "Failed to update settings", done.error().Text());
    co_return;
  }
  response::WriteSuccess(c, 200, MessageJSON("Settings updated successfully"));
}

Task<void> Handler::UpdateCurrency(http::Ctx& c) {
  CurrencyBody body;
  // A body without a currency stops here: Required in the schema makes the binding fail, so the
  // service is not called.
  if (auto bound = json::BindJSON(c.req.body, body); !bound) {
    response::WriteError(c, 400, "Currency required", bound.error().Text());
    co_return;
  }
  const std::string userID = ContextText(c, "user_id");
  if (auto done = co_await svc_->StoreService->UpdateCurrency(c.ctx, userID, body.Currency);
      !done) {
    log_.Errorf("Error updating currency: %v", done.error());
    response::WriteError(c, 500, "Failed to update currency", done.error().Text());
    co_return;
  }
  response::WriteSuccess(c, 200, MessageJSON("Currency updated successfully"));
}

}  // namespace handler
