#pragma once

#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "config/config.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/pg/pool.hpp"

namespace platform {

// What every slice is built from: the database, the log, the configuration, and the services
// of the process, each built once from these same parts when first used. A service S is built
// as S(parts) and may use others in its constructor; there is no list of services to keep.
class Parts {
 public:
  // With reads given (the pool and a replica beside it), statements run through it;
  // transactions always run on the pool, the primary.
  Parts(std::shared_ptr<pg::Pool> pool, std::shared_ptr<pg::Executor> reads, logger::Logger& log,
        const config::Config& cfg, std::string token_key)
      : pool(pool),
        db(reads ? std::move(reads) : std::move(pool)),
        log(log),
        cfg(cfg),
        token_key(std::move(token_key)) {}
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;

  // The primary's pool: transactions begin here (pg::Transact).
  std::shared_ptr<pg::Pool> pool;
  // Where a repository's statements run.
  std::shared_ptr<pg::Executor> db;
  logger::Logger& log;
  const config::Config& cfg;
  // The key access and refresh tokens are signed with.
  std::string token_key;
  // The orders whose creation committed, as /metrics reports them.
  std::shared_ptr<metrics::Counter> orders_created = std::make_shared<metrics::Counter>();

  // The one S of the process, built from these parts on its first use. Called while the slices
  // attach, on the thread that starts the process, never while requests are served.
  template <class S>
  std::shared_ptr<S> Use() const {
    if (auto it = services_.find(typeid(S)); it != services_.end())
      return std::static_pointer_cast<S>(it->second);
    auto made = std::make_shared<S>(*this);
    services_.emplace(typeid(S), made);
    return made;
  }

 private:
  mutable std::unordered_map<std::type_index, std::shared_ptr<void>> services_;
};

}  // namespace platform
