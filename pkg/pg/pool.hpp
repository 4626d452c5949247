#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "pkg/context/context.hpp"
#include "pkg/context/task.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/pg/conn.hpp"
#include "pkg/pg/pipeline.hpp"
#include "pkg/pg/rows.hpp"

namespace pg {

struct PoolConfig {
  std::string dsn;
  int64_t max_open = 25;  // 0 or less: no limit
  int64_t max_idle = 5;   // 0 or less: no idle connection is kept
  std::chrono::nanoseconds max_lifetime = std::chrono::minutes(5);  // 0 or less: forever
  bool log_statements = false;  // every statement as a plain line on standard output
  // Connections shared in pipeline mode by the single read statements of all callers; each
  // counts against maxOpen. None with a maxOpen under 4.
  int64_t pipelines = 2;
  // The session time zone of every connection (a zone name such as "Africa/Lagos"); empty keeps
  // the server's. Dates computed by the database then agree with the process's calendar.
  std::string time_zone;
};

class Pool;

// Where statements run: the pool (each statement on its own) or one transaction. The caller says
// what a statement is: Read for one that changes nothing and takes no locks (it may share a
// pipelined connection with other callers' reads, and may run again after an interruption);
// Scan for a read whose cost grows with the data or the caller's input (lists, searches,
// reports), which runs on a connection of its own so it never holds up the shared pipelines;
// Query for anything else (writes, locks, session settings), which runs alone.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Task<Result<Rows>> Query(const context::Context& ctx, std::string_view sql,
                                   const Params& params) = 0;
  virtual Task<Result<Rows>> Read(const context::Context& ctx, std::string_view sql,
                                  const Params& params) = 0;
  Task<Result<Rows>> Scan(const context::Context& ctx, std::string_view sql, const Params& params) {
    return Query(ctx, sql, params);
  }
  // A Read or a Scan whose answer may be a little behind the primary's (a record's GET, a list,
  // a report): with a replica set up it may be answered there, unless the request has written.
  virtual Task<Result<Rows>> ReadStale(const context::Context& ctx, std::string_view sql,
                                       const Params& params) {
    return Read(ctx, sql, params);
  }
  virtual Task<Result<Rows>> ScanStale(const context::Context& ctx, std::string_view sql,
                                       const Params& params) {
    return Scan(ctx, sql, params);
  }
};

// A transaction on a connection of its own. Ends with Commit or Rollback; one dropped while
// still open loses its connection, which the server then rolls back.
class Tx : public Executor {
 public:
  Tx(Tx&&) = default;
  Tx& operator=(Tx&&) = default;
  ~Tx() override;

  Task<Result<Rows>> Query(const context::Context& ctx, std::string_view sql,
                           const Params& params) override;
  Task<Result<Rows>> Query(const context::Context& ctx, std::string_view sql) {
    co_return co_await Query(ctx, sql, Params{});
  }
  // Inside a transaction every statement runs on its connection.
  Task<Result<Rows>> Read(const context::Context& ctx, std::string_view sql,
                          const Params& params) override {
    return Query(ctx, sql, params);
  }
  // One statement without a prepared form kept (DDL, one-off statements).
  Task<Result<Rows>> Exec(const context::Context& ctx, std::string_view sql,
                          const Params& params = {});
  // Statements separated by semicolons, without parameters (see Conn::Script).
  Task<Result<>> Script(const context::Context& ctx, std::string_view sql);
  Task<Result<>> Commit(const context::Context& ctx);
  Task<Result<>> Rollback(const context::Context& ctx);

 private:
  friend class Pool;
  Tx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  Task<Result<>> Finish(const context::Context& ctx, const char* sql);

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

// A bounded pool of connections: at most maxOpen exist, at most maxIdle wait idle, each lives at
// most maxLifetime. A caller that finds none free waits for one, within its context.
class Pool : public Executor, public std::enable_shared_from_this<Pool> {
 public:
  // Makes one connection and pings it; fails with the database client's message.
  static Task<Result<std::shared_ptr<Pool>>> Open(boost::asio::any_io_executor ex, PoolConfig cfg);
  // Makes no connection until a statement needs one, so it never fails here: for a process that
  // runs while the database may be away (the request fuzzer runs without one).
  static std::shared_ptr<Pool> Deferred(boost::asio::any_io_executor ex, PoolConfig cfg);
  ~Pool() override;

  Task<Result<Rows>> Query(const context::Context& ctx, std::string_view sql,
                           const Params& params) override;
  Task<Result<Rows>> Query(const context::Context& ctx, std::string_view sql) {
    co_return co_await Query(ctx, sql, Params{});
  }
  // A read shares one of the pipelined connections with other callers' reads.
  Task<Result<Rows>> Read(const context::Context& ctx, std::string_view sql,
                          const Params& params) override;
  Task<Result<Rows>> Read(const context::Context& ctx, std::string_view sql) {
    co_return co_await Read(ctx, sql, Params{});
  }
  // One statement without a prepared form kept (DDL, one-off statements).
  Task<Result<Rows>> Exec(const context::Context& ctx, std::string_view sql,
                          const Params& params = {});
  Task<Result<>> Ping(const context::Context& ctx);
  Task<Result<Tx>> Begin(const context::Context& ctx);

  struct Stats {
    int64_t open;  // connections for single statements and transactions, opening ones too
    int64_t idle;
    int64_t waiting;         // callers waiting for one of those
    int64_t in_use;          // open less idle
    int64_t pipelines;       // shared pipelined connections in service
    int64_t pipeline_depth;  // statements sent or queued on them, not yet answered
    uint64_t pipeline_statements;
    uint64_t pipeline_syncs;
    uint64_t transaction_retries;  // runs of Transact repeated after a conflict
    // How long callers waited for a connection (seconds), a new one's opening included.
    metrics::HistogramSnapshot acquire_wait;
  };
  Stats GetStats();
  // A Transact run lost a deadlock or serialization conflict and runs again.
  void CountTransactionRetry() { transaction_retries_.Inc(); }

 private:
  friend class Tx;
  struct Waiter;
  Pool(boost::asio::any_io_executor ex, PoolConfig cfg);

  Task<Result<std::unique_ptr<Conn>>> Acquire(const context::Context& ctx);
  Task<Result<std::unique_ptr<Conn>>> TakeOrOpen(const context::Context& ctx);
  Task<Result<std::unique_ptr<Conn>>> AwaitHandOver(const context::Context& ctx,
                                                    std::shared_ptr<Waiter> waiter);
  // A new connection with the session settings applied.
  Task<Result<std::unique_ptr<Conn>>> Connect();
  void Release(std::unique_ptr<Conn> conn);
  // Takes back the connection of a transaction that was neither committed nor rolled back.
  void Abandon(std::unique_ptr<Conn> conn);
  static Task<void> RollBackAndRelease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn);
  bool Expired(const Conn& conn) const;
  // The least busy pipeline; none when the pool keeps none.
  std::shared_ptr<Pipeline> LeastBusyPipeline();

  boost::asio::any_io_executor ex_;
  PoolConfig cfg_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  int64_t open_ = 0;
  int64_t exclusive_max_;  // maxOpen less the pipelines
  std::vector<std::shared_ptr<Pipeline>> pipelines_;
  std::shared_ptr<PipelineCounters> pipeline_counters_ = std::make_shared<PipelineCounters>();
  metrics::Histogram acquire_wait_{metrics::kLatencyBuckets};
  metrics::Counter transaction_retries_;
};

}  // namespace pg
