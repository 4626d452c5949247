/*
 * Finds a store's time zone by asking the database for its name, then loading that zone through a
 * cache guarded by a mutex.
 */
#include "internal/platform/store_zones.hpp"

namespace service {

Task<Result<std::shared_ptr<const timeutil::Zone>>> StoreZones::Of(const Context& ctx,
                                                                   const std::string& store_id) {
  auto found = co_await db_->ReadStale(ctx, R"sql(
      SELECT store_zone($1))sql",
                                       pg::Args(store_id));
  if (!found)
    co_return FailWrap("failed to read the store's time zone", found.error());
  std::string name = "UTC";
  if (found->Size() > 0 && !found->IsNull(0, 0))
    name = found->Text(0, 0);
  co_return Load(name);
}

std::shared_ptr<const timeutil::Zone> StoreZones::Load(const std::string& name) {
  const std::lock_guard lock(mu_);
  if (const auto kept = zones_.find(name); kept != zones_.end())
    return kept->second;
  // A name that can't be loaded is cached as the default zone, so it isn't looked up again.
  auto zone = std::make_shared<const timeutil::Zone>(
      timeutil::Zone::Named(name).value_or(timeutil::Zone{}));
  // Clearing is harmless to callers: they share ownership of the zones they hold.
  if (zones_.size() >= kMaxKept)
    zones_.clear();
  zones_.emplace(name, zone);
  return zone;
}

}  // namespace service
