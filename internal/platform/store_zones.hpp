#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/platform/parts.hpp"
#include "pkg/timeutil/zone.hpp"

namespace service {

using context::Context;

// The clock each store keeps: its time zone, for what a merchant reads in the store's own time
// (the times of a CSV file). A zone's file is read once per process and shared.
class StoreZones {
 public:
  explicit StoreZones(const platform::Parts& parts) : db_(parts.db) {}

  // The store's zone; UTC for a store without one, or a zone this machine has no file of.
  Task<Result<std::shared_ptr<const timeutil::Zone>>> Of(const Context& ctx,
                                                         const std::string& store_id);

 private:
  std::shared_ptr<const timeutil::Zone> Load(const std::string& name);

  // Zones are few (the tz database's few hundred names); a full cache starts afresh all the same.
  static constexpr size_t kMaxKept = 1000;
  std::shared_ptr<pg::Executor> db_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const timeutil::Zone>, std::less<>> zones_;
};

}  // namespace service
