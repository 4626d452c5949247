#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "pkg/logger/logger.hpp"
#include "pkg/pg/pool.hpp"

namespace pg {

// The primary and a streaming replica behind one executor. Reads that may be a little behind
// (ReadStale, ScanStale) go to the replica while it is up and keeps within max_lag, and the
// request has not written; everything else, and every read of a request that has begun a
// transaction or run a write, goes to the primary. A replica read that fails for want of the
// replica runs again on the primary, and the replica is passed over until it answers again.
class Replicated : public Executor {
 public:
  Replicated(std::shared_ptr<Pool> primary, std::shared_ptr<Pool> replica,
             std::chrono::nanoseconds max_lag, logger::Logger& log)
      : primary_(std::move(primary)), replica_(std::move(replica)), max_lag_(max_lag), log_(log) {}

  Task<Result<Rows>> Query(const context::Context& ctx, std::string_view sql,
                           const Params& params) override;
  Task<Result<Rows>> Read(const context::Context& ctx, std::string_view sql,
                          const Params& params) override;
  Task<Result<Rows>> ReadStale(const context::Context& ctx, std::string_view sql,
                               const Params& params) override;
  Task<Result<Rows>> ScanStale(const context::Context& ctx, std::string_view sql,
                               const Params& params) override;

  // Reads the replica's lag every interval while the process serves: a replica that does not
  // answer, is not in recovery, or is further behind than max_lag is passed over until it is
  // back within it.
  Task<void> WatchLag(std::chrono::milliseconds interval);
  // Whether stale reads go to the replica now.
  [[nodiscard]] bool ReplicaInUse() const { return in_use_.load(std::memory_order_acquire); }

 private:
  Task<Result<Rows>> OnReplica(const context::Context& ctx, std::string_view sql,
                               const Params& params, bool scan);
  void Use(bool in_use, const char* why);

  std::shared_ptr<Pool> primary_, replica_;
  std::chrono::nanoseconds max_lag_;
  logger::Logger& log_;
  // Off until the first look at the replica says it keeps up.
  std::atomic<bool> in_use_{false};
};

}  // namespace pg
