#pragma once

#include <string>

#include "internal/core/ports/services.hpp"
#include "internal/service/container.hpp"

namespace service {

using context::Context;

// The slug of a store name: each space becomes a hyphen, then the text is lower-cased.
std::string MakeSlug(const std::string& name);

// Refuses a time zone the database does not know (kErrInvalidTimezone); empty passes.
Task<Result<>> CheckTimeZone(const Context& ctx, repository::Repository& repo,
                             const std::string& zone);

class StoreService : public ports::StoreService {
 public:
  StoreService(RepoContainer repo, logger::Logger& log) : repo_(std::move(repo)), log_(log) {}

  Task<Result<domain::Store>> SetupStore(const Context& ctx, const std::string& user_id,
                                         const ports::SetupStoreRequest& req) override;
  Task<Result<>> UpdateCurrency(const Context& ctx, platform::Principal caller,
                                const std::string& currency) override;

 private:
  RepoContainer repo_;
  logger::Logger& log_;
};

class SettingsService : public ports::SettingsService {
 public:
  SettingsService(RepoContainer repo, logger::Logger& log) : repo_(std::move(repo)), log_(log) {}

  Task<Result<ports::SettingsResponse>> GetSettingsForUpdate(const Context& ctx,
                                                             platform::Principal caller) override;
  Task<Result<ports::SettingsResponse>> GetSettings(const Context& ctx,
                                                    platform::Principal caller) override;
  Task<Result<>> UpdateSettings(const Context& ctx, platform::Principal caller,
                                const ports::UpdateSettingsRequest& req) override;

  // The caller's store (none without one); with for_update its row stays locked.
  Task<Result<std::optional<domain::Store>>> CallersStore(repository::Repository& repo,
                                                          const Context& ctx,
                                                          const platform::Principal& caller,
                                                          bool for_update);

 private:
  RepoContainer repo_;
  logger::Logger& log_;
};

}  // namespace service
