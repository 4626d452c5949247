/*
 * Reads and writes a user's settings, which live in two places: currency, time zone and contact
 * details on the store, and the e-mail choice as a key and value row of the user. GetSettings
 * starts from defaults and lays over them what it finds. UpdateSettings writes both places in one
 * transaction and logs only after that has succeeded.
 */
#include "internal/service/store_service.hpp"

namespace service {

Task<Result<ports::SettingsResponse>> settingsService::GetSettings(const Context& ctx,
                                                                   const std::string& userID) {
  auto store = co_await repo_.Repo->GetStoreByUserID(ctx, userID);
  if (!store) {
    co_return FailWrap("failed to get store", store.error());
  }
  // These defaults stand for a user without a store, and notifications count as on until a stored
  // row says otherwise.
  ports::SettingsResponse resp{"USD", "UTC", 0, "", "", true};
  if (*store) {
    resp.Currency = (*store)->Currency;
    resp.Timezone = (*store)->Timezone;
    resp.ContactEmail = (*store)->BusinessInfo.ContactEmail;
    resp.ContactPhone = (*store)->BusinessInfo.ContactPhone;
  }
  auto settings = co_await repo_.Repo->GetSettingsByUserID(ctx, userID);
  if (!settings) {
    co_return FailWrap("failed to get settings", settings.error());
  }
  for (const auto& s : *settings) {
    // Only the exact text "true" means on; any other stored value reads as off. UpdateSettings
    // writes the same two words.
    if (s.Key == "email_notifications")
      resp.EmailNotifications = s.Value == "true";
  }
  co_return resp;
}

Task<Result<>> settingsService::UpdateSettings(const Context& ctx, const std::string& userID,
                                               const ports::UpdateSettingsRequest& req) {
  // The store's fields and the user's setting change together or not at all.
  // Built in a statement of its own, then awaited: g++ 12 mishandles a lambda temporary
  // inside a co_await expression.
  auto transaction = repo_.Repo->Transact<void>(
      ctx, [&](repository::Repository& repo, pg::AfterCommit&) -> Task<Result<>> {
        // Read inside the transaction because UpdateStore is handed the whole record: fields the
        // request leaves alone go back as read here.
        auto store = co_await repo.GetStoreByUserID(ctx, userID, true);
        if (!store)
          co_return FailWrap("failed to get store", store.error());
        if (*store) {
          domain::Store& s = **store;
          for (auto [from, to] :
               {std::pair{&req.Currency, &s.Currency}, std::pair{&req.Timezone, &s.Timezone},
                std::pair{&req.ContactEmail, &s.BusinessInfo.ContactEmail},
                std::pair{&req.ContactPhone, &s.BusinessInfo.ContactPhone}}) {
            // Empty means "leave as it is", so a request with Currency "EUR" and an empty Timezone
            // changes the currency alone, and none of these four can be blanked this way.
            if (!from->empty())
              *to = *from;
          }
          if (auto saved = co_await repo.UpdateStore(ctx, s); !saved)
            co_return FailWrap("failed to update store", saved.error());
        }
        // Outside the store check, so a user without a store can still save this choice.
        repository::Setting setting{
            "", userID, "email_notifications", req.EmailNotifications ? "true" : "false", {}, {}};
        if (auto saved = co_await repo.SetSetting(ctx, setting); !saved)
          co_return FailWrap("failed to save setting", saved.error());
        co_return Result<>{};
      });
  auto done = co_await std::move(transaction);
  if (!done)
    co_return done;
  log_.Infof(ctx, "Settings updated for user: %s", userID);
  co_return Result<>{};
}

}  // namespace service
