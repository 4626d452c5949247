#include "pkg/pg/replicated.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pg {

Task<Result<Rows>> Replicated::Query(const context::Context& ctx, std::string_view sql,
                                     const Params& params) {
  ctx.MarkWrote();  // a write, a lock or a session setting: its request reads the primary now
  co_return co_await primary_->Query(ctx, sql, params);
}

Task<Result<Rows>> Replicated::Read(const context::Context& ctx, std::string_view sql,
                                    const Params& params) {
  co_return co_await primary_->Read(ctx, sql, params);
}

Task<Result<Rows>> Replicated::ReadStale(const context::Context& ctx, std::string_view sql,
                                         const Params& params) {
  if (ReplicaInUse() && !ctx.Wrote())
    co_return co_await OnReplica(ctx, sql, params, false);
  co_return co_await primary_->Read(ctx, sql, params);
}

Task<Result<Rows>> Replicated::ScanStale(const context::Context& ctx, std::string_view sql,
                                         const Params& params) {
  if (ReplicaInUse() && !ctx.Wrote())
    co_return co_await OnReplica(ctx, sql, params, true);
  // A scan runs alone on a connection of the primary's pool (not through Query: it writes
  // nothing, so the request may go on reading the replica).
  co_return co_await primary_->Query(ctx, sql, params);
}

Task<Result<Rows>> Replicated::OnReplica(const context::Context& ctx, std::string_view sql,
                                         const Params& params, bool scan) {
  Result<Rows> rows;
  if (scan)
    rows = co_await replica_->Query(ctx, sql, params);
  else
    rows = co_await replica_->Read(ctx, sql, params);
  if (rows || rows.error().GetKind() != errors::Kind::kUnavailable || ctx.Done())
    co_return rows;
  // The replica went away under the read: the primary answers it, and the next ones.
  Use(false, "stopped answering");
  if (scan)
    co_return co_await primary_->Query(ctx, sql, params);
  co_return co_await primary_->Read(ctx, sql, params);
}

void Replicated::Use(bool in_use, const char* why) {
  if (in_use_.exchange(in_use, std::memory_order_acq_rel) == in_use)
    return;
  if (in_use)
    log_.Infof("Read replica in use: %s", why);
  else
    log_.Warnf("Read replica passed over: %s; its reads go to the primary", why);
}

Task<void> Replicated::WatchLag(std::chrono::milliseconds interval) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const double max_lag_seconds = std::chrono::duration<double>(max_lag_).count();
  for (;;) {
    const auto ctx = context::Context::WithTimeout(std::chrono::seconds(2));
    // Caught up (all it received is replayed) counts as no lag, however long ago the primary
    // last wrote; otherwise the lag is the age of the last change it replayed.
    auto rows = co_await replica_->Query(ctx, R"sql(
        SELECT pg_is_in_recovery(),
               CASE
                 WHEN pg_last_wal_receive_lsn() = pg_last_wal_replay_lsn() THEN 0
                 ELSE coalesce(extract(epoch FROM now() - pg_last_xact_replay_timestamp()), 0)
               END::float8)sql",
                                         {});
    if (!rows)
      Use(false, "it does not answer");
    else if (!rows->Bool(0, 0))
      Use(false, "it is not a replica (not in recovery)");
    else if (rows->Double(0, 1) > max_lag_seconds)
      Use(false, "it lags more than replica_max_lag");
    else
      Use(true, "it keeps up");
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace pg
