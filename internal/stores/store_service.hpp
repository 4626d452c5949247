#pragma once

#include <string>

#include "internal/accounts/user_repository.hpp"
#include "internal/core/domain/models.hpp"
#include "internal/core/ports/requests.hpp"
#include "internal/core/ports/responses.hpp"
#include "internal/platform/parts.hpp"
#include "internal/platform/principal.hpp"
#include "internal/stores/settings_repository.hpp"
#include "internal/stores/store_repository.hpp"
#include "pkg/pg/transact.hpp"

namespace service {

using context::Context;

// The slug of a store name: each space becomes a hyphen, then the text is lower-cased.
std::string MakeSlug(const std::string& name);

// Refuses a time zone the database does not know (kErrInvalidTimezone); empty passes.
Task<Result<>> CheckTimeZone(const Context& ctx, repository::StoreRepository& stores,
                             const std::string& zone);

class StoreService {
 public:
  explicit StoreService(const platform::Parts& parts)
      : pool_(parts.pool), stores_(parts.db), users_(parts.db), log_(parts.log) {}

  Task<Result<domain::Store>> SetupStore(const Context& ctx, const std::string& user_id,
                                         const ports::SetupStoreRequest& req);
  // The currency of the caller's store.
  Task<Result<>> UpdateCurrency(const Context& ctx, platform::Principal caller,
                                const std::string& currency);

 private:
  std::shared_ptr<pg::Pool> pool_;
  repository::StoreRepository stores_;
  repository::UserRepository users_;
  logger::Logger& log_;
};

class SettingsService {
 public:
  explicit SettingsService(const platform::Parts& parts)
      : pool_(parts.pool), settings_(parts.db), stores_(parts.db), log_(parts.log) {}

  // The settings, with the store's row locked until the request's transaction ends.
  Task<Result<ports::SettingsResponse>> GetSettingsForUpdate(const Context& ctx,
                                                             platform::Principal caller);
  // The caller's store's settings (defaults without a store) and the caller's own.
  Task<Result<ports::SettingsResponse>> GetSettings(const Context& ctx, platform::Principal caller);
  // Changes the settings; answers them as their GET then shows them.
  Task<Result<ports::SettingsResponse>> UpdateSettings(const Context& ctx,
                                                       platform::Principal caller,
                                                       const ports::UpdateSettingsRequest& req);

  // The caller's store (none without one); with for_update its row stays locked.
  Task<Result<std::optional<domain::Store>>> CallersStore(const Context& ctx,
                                                          const platform::Principal& caller,
                                                          bool for_update);

 private:
  std::shared_ptr<pg::Pool> pool_;
  repository::SettingsRepository settings_;
  repository::StoreRepository stores_;
  logger::Logger& log_;
};

}  // namespace service
