#include "pkg/pg/pool.hpp"

#include "pkg/pg/transact.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pg {
namespace asio = boost::asio;

namespace {
// Rolling back an abandoned transaction only waits on the network, never on locks.
constexpr auto kRollbackTimeout = std::chrono::seconds(5);
}  // namespace

// A caller waiting for a connection. What a release hands it is recorded here under the pool's
// lock; the signal only wakes the caller, which then looks. A fresh signal per wait: Boost 1.81's
// channel refuses every send after a receive on it was cancelled, so a channel reused after a
// timed-out wait would never wake its caller again.
struct Pool::Waiter {
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  bool chosen = false;         // a release handed it a connection, or the slot of a closed one
  std::unique_ptr<Conn> conn;  // the connection; none means: open one in the slot
  std::shared_ptr<Signal> signal;
};

Pool::Pool(asio::any_io_executor ex, PoolConfig cfg) : ex_(std::move(ex)), cfg_(std::move(cfg)) {
  int64_t shared = std::max<int64_t>(cfg_.pipelines, 0);
  if (cfg_.max_open > 0)
    shared = cfg_.max_open < 4 ? 0 : std::min(shared, cfg_.max_open / 4);
  exclusive_max_ = cfg_.max_open > 0 ? cfg_.max_open - shared : 0;
  for (int64_t i = 0; i < shared; ++i)
    pipelines_.push_back(nullptr);
}

Pool::~Pool() {
  for (auto& p : pipelines_) {
    if (p)
      p->Close();
  }
}

std::shared_ptr<Pipeline> Pool::LeastBusyPipeline() {
  if (pipelines_.empty())
    return nullptr;
  std::lock_guard lock(mu_);
  std::shared_ptr<Pipeline>* best = nullptr;
  for (auto& p : pipelines_) {
    if (!p || p->Broken())
      p = std::make_shared<Pipeline>(
          ex_, [this] { return Connect(); }, cfg_.log_statements, pipeline_counters_);
    if (best == nullptr || p->Load() < (*best)->Load())
      best = &p;
  }
  return *best;
}

Task<Result<std::unique_ptr<Conn>>> Pool::Connect() {
  auto conn = co_await Conn::Connect(ex_, cfg_.dsn, cfg_.log_statements);
  if (!conn)
    co_return conn;
  // No JIT compilation: the planner turns it on for a statement it expects to be costly (a count
  // over a large store), and compiling then takes longer than running the statement does.
  auto jit = co_await (*conn)->Exec(context::Context::Background(),
                                    "SELECT set_config('jit', 'off', false)", Params{});
  if (!jit)
    co_return Fail(errors::Wrap("failed to set the session's JIT off", jit.error()));
  if (!cfg_.time_zone.empty()) {
    const auto params = Args(cfg_.time_zone);
    auto set = co_await (*conn)->Exec(context::Context::Background(),
                                      "SELECT set_config('TimeZone', $1, false)", params);
    if (!set)
      co_return Fail(errors::Wrap("failed to set the session time zone", set.error()));
  }
  co_return conn;
}

Task<Result<std::shared_ptr<Pool>>> Pool::Open(asio::any_io_executor ex, PoolConfig cfg) {
  std::shared_ptr<Pool> pool(new Pool(ex, std::move(cfg)));
  auto conn = co_await pool->Connect();
  if (!conn)
    co_return Fail(conn.error());
  {
    std::lock_guard lock(pool->mu_);
    ++pool->open_;
  }
  pool->Release(std::move(*conn));
  co_return pool;
}

std::shared_ptr<Pool> Pool::Deferred(asio::any_io_executor ex, PoolConfig cfg) {
  return std::shared_ptr<Pool>(new Pool(std::move(ex), std::move(cfg)));
}

bool Pool::Expired(const Conn& conn) const {
  return cfg_.max_lifetime.count() > 0 &&
         std::chrono::steady_clock::now() - conn.Born() >= cfg_.max_lifetime;
}

Task<Result<std::unique_ptr<Conn>>> Pool::Acquire(const context::Context& ctx) {
  const auto started = std::chrono::steady_clock::now();
  auto conn = co_await TakeOrOpen(ctx);
  acquire_wait_.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  co_return conn;
}

Task<Result<std::unique_ptr<Conn>>> Pool::TakeOrOpen(const context::Context& ctx) {
  if (auto err = ctx.Err())
    co_return Fail(*err);
  std::shared_ptr<Waiter> waiter;
  std::vector<std::unique_ptr<Conn>> stale;
  std::unique_ptr<Conn> found;
  {
    std::lock_guard lock(mu_);
    while (!idle_.empty() && !found) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      if (Expired(*conn) || !conn->StillOpen()) {
        --open_;
        stale.push_back(std::move(conn));
      } else {
        found = std::move(conn);
      }
    }
    if (!found) {
      if (exclusive_max_ <= 0 || open_ < exclusive_max_) {
        ++open_;
      } else {
        waiter = std::make_shared<Waiter>();
        waiters_.push_back(waiter);
      }
    }
  }
  stale.clear();
  if (found)
    co_return found;
  if (waiter) {
    auto handed = co_await AwaitHandOver(ctx, waiter);
    if (!handed)
      co_return Fail(handed.error());
    if (*handed)
      co_return std::move(*handed);
    // Handed the slot of a closed connection: open one in it.
  }
  auto conn = co_await Connect();
  if (conn)
    co_return std::move(*conn);
  Release(nullptr);  // give the slot back
  co_return Fail(conn.error());
}

// Waits until a release chooses this waiter (a connection, or none for a free slot), waking now
// and then to honour the context; withdraws when the context ends first.
Task<Result<std::unique_ptr<Conn>>> Pool::AwaitHandOver(const context::Context& ctx,
                                                        std::shared_ptr<Waiter> waiter) {
  asio::steady_timer timer(ex_);
  for (;;) {
    std::shared_ptr<Waiter::Signal> signal;
    {
      std::lock_guard lock(mu_);
      if (waiter->chosen)
        co_return std::move(waiter->conn);
      if (auto err = ctx.Err()) {  // the context is done
        std::erase(waiters_, waiter);
        co_return Fail(std::move(*err));
      }
      signal = waiter->signal = std::make_shared<Waiter::Signal>(ex_, 1);
    }
    timer.expires_at(
        std::min(ctx.Deadline(), context::Clock::now() + std::chrono::milliseconds(200)));
    auto group = asio::experimental::make_parallel_group(signal->async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred));
    [[maybe_unused]] auto done =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  }
}

// Returns a connection (or, given none, the slot of one that failed to open) to the pool.
void Pool::Release(std::unique_ptr<Conn> conn) {
  std::unique_ptr<Conn> closing;
  std::shared_ptr<Waiter::Signal> wake;
  {
    std::lock_guard lock(mu_);
    const bool reusable = conn && !conn->Broken() && conn->Idle() && !Expired(*conn);
    if (!reusable)
      closing = std::move(conn);
    if (!waiters_.empty()) {
      // The first waiter gets the connection, or else the slot, to open a connection in.
      auto w = std::move(waiters_.front());
      waiters_.pop_front();
      w->chosen = true;
      w->conn = std::move(conn);
      wake = w->signal;
    } else if (conn && cfg_.max_idle > 0 && static_cast<int64_t>(idle_.size()) < cfg_.max_idle) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
      if (conn)
        closing = std::move(conn);
    }
  }
  // Outside the lock: the woken caller takes the lock to look.
  if (wake)
    wake->try_send(boost::system::error_code{});
  // closing is finished outside the lock too.
}

// A transaction left open (a caller returned early) is rolled back on the side and its
// connection kept: closing it would cost a new connection each time. Its row locks go with the
// rollback. A connection in any other state cannot be trusted and is closed.
void Pool::Abandon(std::unique_ptr<Conn> conn) {
  if (conn->Broken() || !conn->InTransaction()) {
    conn->MarkBroken();
    Release(std::move(conn));
    return;
  }
  asio::co_spawn(ex_, RollBackAndRelease(shared_from_this(), std::move(conn)), asio::detached);
}

Task<void> Pool::RollBackAndRelease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn) {
  const auto ctx = context::Context::WithTimeout(kRollbackTimeout);
  auto done = co_await conn->Query(ctx, "ROLLBACK", {});
  if (!done)
    conn->MarkBroken();
  pool->Release(std::move(conn));
}

Pool::Stats Pool::GetStats() {
  Stats s{};
  {
    std::lock_guard lock(mu_);
    s.open = open_;
    s.idle = static_cast<int64_t>(idle_.size());
    s.waiting = static_cast<int64_t>(waiters_.size());
    for (const auto& p : pipelines_) {
      if (p && !p->Broken()) {
        ++s.pipelines;
        s.pipeline_depth += static_cast<int64_t>(p->Load());
      }
    }
  }
  s.in_use = s.open - s.idle;
  s.pipeline_statements = pipeline_counters_->statements.Value();
  s.pipeline_syncs = pipeline_counters_->syncs.Value();
  s.transaction_retries = transaction_retries_.Value();
  s.acquire_wait = acquire_wait_.Snapshot();
  return s;
}

// A statement of a request that runs in one transaction joins it (RequestTx).
Task<Result<Rows>> Pool::Read(const context::Context& ctx, std::string_view sql,
                              const Params& params) {
  if (RequestTx* joined = ctx.Value<RequestTx>(); joined != nullptr)
    co_return co_await joined->tx->Query(ctx, sql, params);
  if (auto pipeline = LeastBusyPipeline()) {
    auto rows = co_await pipeline->Query(ctx, sql, params);
    // A read queued behind a statement that would not stop never ran: it runs again, on a
    // connection of its own.
    if (rows || !errors::Is(rows.error(), Pipeline::kErrDropped) || ctx.Done())
      co_return rows;
  }
  co_return co_await Query(ctx, sql, params);
}

Task<Result<Rows>> Pool::Query(const context::Context& ctx, std::string_view sql,
                               const Params& params) {
  if (RequestTx* joined = ctx.Value<RequestTx>(); joined != nullptr)
    co_return co_await joined->tx->Query(ctx, sql, params);
  auto conn = co_await Acquire(ctx);
  if (!conn)
    co_return Fail(conn.error());
  auto rows = co_await (*conn)->Query(ctx, sql, params);
  Release(std::move(*conn));
  co_return rows;
}

Task<Result<Rows>> Pool::Exec(const context::Context& ctx, std::string_view sql,
                              const Params& params) {
  if (RequestTx* joined = ctx.Value<RequestTx>(); joined != nullptr)
    co_return co_await joined->tx->Exec(ctx, sql, params);
  auto conn = co_await Acquire(ctx);
  if (!conn)
    co_return Fail(conn.error());
  auto rows = co_await (*conn)->Exec(ctx, sql, params);
  Release(std::move(*conn));
  co_return rows;
}

Task<Result<>> Pool::Ping(const context::Context& ctx) {
  auto rows = co_await Exec(ctx, "SELECT 1");
  if (!rows)
    co_return Fail(rows.error());
  co_return Result<>{};
}

Task<Result<Tx>> Pool::Begin(const context::Context& ctx) {
  ctx.MarkWrote();
  auto conn = co_await Acquire(ctx);
  if (!conn)
    co_return Fail(conn.error());
  auto begun = co_await (*conn)->Query(ctx, "BEGIN", {});
  if (!begun) {
    Release(std::move(*conn));
    co_return Fail(begun.error());
  }
  co_return Tx(shared_from_this(), std::move(*conn));
}

Tx::~Tx() {
  if (conn_)
    pool_->Abandon(std::move(conn_));
}

Task<Result<Rows>> Tx::Query(const context::Context& ctx, std::string_view sql,
                             const Params& params) {
  if (!conn_)
    co_return Fail(std::string("transaction has already been committed or rolled back"));
  co_return co_await conn_->Query(ctx, sql, params);
}

Task<Result<Rows>> Tx::Exec(const context::Context& ctx, std::string_view sql,
                            const Params& params) {
  if (!conn_)
    co_return Fail(std::string("transaction has already been committed or rolled back"));
  co_return co_await conn_->Exec(ctx, sql, params);
}

Task<Result<>> Tx::Script(const context::Context& ctx, std::string_view sql) {
  if (!conn_)
    co_return Fail(std::string("transaction has already been committed or rolled back"));
  co_return co_await conn_->Script(ctx, sql);
}

Task<Result<>> Tx::Finish(const context::Context& ctx, const char* sql) {
  if (!conn_)
    co_return Fail(std::string("transaction has already been committed or rolled back"));
  auto conn = std::move(conn_);
  auto done = co_await conn->Query(ctx, sql, {});
  pool_->Release(std::move(conn));  // a connection left inside a transaction is closed, not reused
  if (!done)
    co_return Fail(done.error());
  // COMMIT of a transaction that already failed answers ROLLBACK instead of an error.
  if (std::string_view(sql) == "COMMIT" && done->CommandStatus() == "ROLLBACK") {
    co_return Fail(std::string("transaction was rolled back"));
  }
  co_return Result<>{};
}

Task<Result<>> Tx::Commit(const context::Context& ctx) {
  return Finish(ctx, "COMMIT");
}

Task<Result<>> Tx::Rollback(const context::Context& ctx) {
  return Finish(ctx, "ROLLBACK");
}

}  // namespace pg
