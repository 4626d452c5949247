#include "internal/service/store_service.hpp"

namespace service {

Task<Result<ports::SettingsResponse>> settingsService::GetSettings(const Context& ctx,
                                                                   const std::string& userID) {
  auto store = co_await repo_.Repo->GetStoreByUserID(ctx, userID);
  if (!store) {
    log_.Errorf("Error getting store: %v", store.error());
    co_return FailWrap("failed to get store", store.error());
  }
  ports::SettingsResponse resp{"USD", "UTC", 0, "", "", true};
  if (*store) {
    resp.Currency = (*store)->Currency;
    resp.Timezone = (*store)->Timezone;
    resp.ContactEmail = (*store)->BusinessInfo.ContactEmail;
    resp.ContactPhone = (*store)->BusinessInfo.ContactPhone;
  }
  auto settings = co_await repo_.Repo->GetSettingsByUserID(ctx, userID);
  if (!settings) {
    log_.Errorf("Error getting settings: %v", settings.error());
    co_return FailWrap("failed to get settings", settings.error());
  }
  for (const auto& s : *settings) {
    if (s.Key == "email_notifications")
      resp.EmailNotifications = s.Value == "true";
  }
  co_return resp;
}

Task<Result<>> settingsService::UpdateSettings(const Context& ctx, const std::string& userID,
                                               const ports::UpdateSettingsRequest& req) {
  auto tx = co_await repo_.Repo->Begin(ctx);
  if (!tx) {
    log_.Errorf("Error getting store: %v", tx.error());
    co_return FailWrap("failed to get store", tx.error());
  }
  auto repo = repo_.Repo->On(*tx);
  auto store = co_await repo.GetStoreByUserID(ctx, userID, true);
  if (!store) {
    log_.Errorf("Error getting store: %v", store.error());
    co_return FailWrap("failed to get store", store.error());
  }
  if (*store) {
    domain::Store& s = **store;
    for (auto [from, to] :
         {std::pair{&req.Currency, &s.Currency}, std::pair{&req.Timezone, &s.Timezone},
          std::pair{&req.ContactEmail, &s.BusinessInfo.ContactEmail},
          std::pair{&req.ContactPhone, &s.BusinessInfo.ContactPhone}}) {
      if (!from->empty())
        *to = *from;
    }
    auto saved = co_await repo.UpdateStore(ctx, s);
    if (saved)
      saved = co_await tx->Commit(ctx);
    if (!saved) {
      log_.Errorf("Error updating store: %v", saved.error());
      co_return FailWrap("failed to update store", saved.error());
    }
  } else {
    co_await tx->Commit(ctx);
  }
  repository::Setting setting{
      "", userID, "email_notifications", req.EmailNotifications ? "true" : "false", {}, {}};
  if (auto saved = co_await repo_.Repo->SetSetting(ctx, setting); !saved) {
    log_.Errorf("Error saving setting: %v", saved.error());
    co_return FailWrap("failed to save setting", saved.error());
  }
  log_.Infof("Settings updated for user: %s", userID);
  co_return Result<>{};
}

}  // namespace service
