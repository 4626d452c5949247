/*
 * Joins two sources into one settings answer: the fields on the caller's store and the per-user
 * rows of the settings table. Updates check the time zone, lock the store, merge the request into
 * it, save the user's setting and read everything back, all inside one transaction. The locking
 * read for conditional changes takes the same store lock, so such changes wait for one another.
 */
#include "internal/stores/store_service.hpp"

#include <cmath>

namespace service {

// A caller without a store gets an empty optional and no query is made. That is not an error: both
// reading and updating settings go on with the user's own values.
Task<Result<std::optional<domain::Store>>> SettingsService::CallersStore(
    const Context& ctx, const platform::Principal& caller, bool for_update) {
  if (!caller.HasStore())
    co_return std::optional<domain::Store>{};
  co_return co_await stores_.GetStoreByID(ctx, caller.store_id, for_update);
}

// The store's row stands for the settings: their changes lock it (UpdateSettings) too.
Task<Result<ports::SettingsResponse>> SettingsService::GetSettingsForUpdate(
    const Context& ctx, platform::Principal caller) {
  // The lock comes first and its row is dropped; GetSettings then reads again, so the answer
  // reflects the state after any wait for the lock.
  if (auto locked = co_await CallersStore(ctx, caller, true); !locked)
    co_return FailWrap("failed to get store", locked.error());
  co_return co_await GetSettings(ctx, caller);
}

Task<Result<ports::SettingsResponse>> SettingsService::GetSettings(const Context& ctx,
                                                                   platform::Principal caller) {
  const std::string& user_id = caller.user_id;
  auto read = co_await CallersStore(ctx, caller, false);
  if (!read) {
    co_return FailWrap("failed to get store", read.error());
  }
  // These values stand when the caller has no store or no saved row. Notifications therefore count
  // as on until a row says otherwise.
  ports::SettingsResponse resp{"USD", "UTC", 0, "", "", true};
  if (const std::optional<domain::Store>& store = *read) {
    resp.currency = store->currency;
    resp.timezone = store->timezone;
    resp.contact_email = store->business_info.contact_email;
    resp.contact_phone = store->business_info.contact_phone;
    resp.tax_rate = store->tax_rate;
  }
  auto settings = co_await settings_.GetSettingsByUserID(ctx, user_id);
  if (!settings) {
    co_return FailWrap("failed to get settings", settings.error());
  }
  for (const auto& s : *settings) {
    // Any stored text other than "true" reads as false, which matches the two texts UpdateSettings
    // writes.
    if (s.key == "email_notifications")
      resp.email_notifications = s.value == "true";
  }
  co_return resp;
}

Task<Result<ports::SettingsResponse>> SettingsService::UpdateSettings(
    const Context& ctx, platform::Principal caller, const ports::UpdateSettingsRequest& req) {
  const std::string& user_id = caller.user_id;
  // The store's fields and the user's setting change together or not at all.
  // Built in a statement of its own, then awaited: g++ 12 mishandles a lambda temporary
  // inside a co_await expression.
  auto transaction = pg::Transact<ports::SettingsResponse>(
      *pool_, ctx, [&](pg::AfterCommit&) -> Task<Result<ports::SettingsResponse>> {
        // The zone is checked before the store is locked, so a refused name neither takes the lock
        // nor writes anything.
        if (auto zone = co_await CheckTimeZone(ctx, stores_, req.timezone); !zone)
          co_return Fail(zone.error());
        auto store = co_await CallersStore(ctx, caller, true);
        if (!store)
          co_return FailWrap("failed to get store", store.error());
        if (*store) {
          domain::Store& s = **store;
          // Each pair points from a request text to the store field it replaces. An empty text
          // leaves the field alone: a request with only timezone "UTC" changes the zone and keeps
          // currency and contacts.
          for (auto [from, to] :
               {std::pair{&req.currency, &s.currency}, std::pair{&req.timezone, &s.timezone},
                std::pair{&req.contact_email, &s.business_info.contact_email},
                std::pair{&req.contact_phone, &s.business_info.contact_phone}}) {
            if (!from->empty())
              *to = *from;
          }
          // An absent rate keeps the stored one, while a given 0 is applied. For example, 7.456
          // becomes 745.6, rounds to 746 and is saved as 7.46.
          if (req.tax_rate)
            s.tax_rate = std::round(*req.tax_rate * 100) / 100;  // the column keeps two places
          if (auto saved = co_await stores_.UpdateStore(ctx, s); !saved)
            co_return FailWrap("failed to update store", saved.error());
        }
        // This runs outside the store branch, so a caller without a store can still save the
        // preference.
        if (req.email_notifications) {
          repository::Setting setting{
              "", user_id, "email_notifications", *req.email_notifications ? "true" : "false",
              {}, {}};
          if (auto saved = co_await settings_.SetSetting(ctx, setting); !saved)
            co_return FailWrap("failed to save setting", saved.error());
        }
        co_return co_await GetSettings(ctx, caller);
      });
  // The lambda captures locals and parameters by reference, so the transaction has to be awaited
  // here, while they are still alive.
  auto settings = co_await std::move(transaction);
  if (!settings)
    co_return Fail(settings.error());
  log_.Infof(ctx, "Settings updated for user: %s", user_id);
  co_return std::move(settings);
}

}  // namespace service
