#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/context/run.hpp"
#include "pkg/pg/pool.hpp"
#include "pkg/pg/transact.hpp"
#include "tests/support/pg.hpp"

namespace {

using context::Context;
using context::RunSync;
using namespace boost::asio::experimental::awaitable_operators;

class PoolTest : public ::testing::Test {
 protected:
  boost::asio::io_context io_;
  testing_support::TestDatabase db_;
};

TEST_F(PoolTest, QueriesWithParametersAndNulls) {
  auto pool = db_.Open(io_);
  auto rows = RunSync(
      io_, pool->Query(Context::Background(),
                       "SELECT $1::text, $2::bigint + 1, $3::text IS NULL, $4::numeric(12,2)",
                       pg::Args(std::string("it's"), int64_t{41}, std::nullopt, 12.345)));
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->Size(), 1);
  EXPECT_EQ(rows->Text(0, 0), "it's");
  EXPECT_EQ(rows->Int(0, 1), 42);
  EXPECT_TRUE(rows->Bool(0, 2));
  EXPECT_DOUBLE_EQ(rows->Double(0, 3), 12.35);
}

// Every connection of the pool compiles nothing just in time, whatever the server's default:
// for a costly-looking statement compiling took longer than running it.
TEST_F(PoolTest, ConnectionsRunWithoutJitCompilation) {
  db_.Query("ALTER DATABASE " + db_.Name() + " SET jit = on");
  auto pool = db_.Open(io_);
  auto rows = RunSync(io_, pool->Query(Context::Background(), "SHOW jit"));
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->Text(0, 0), "off");
}

TEST_F(PoolTest, DatabaseErrorsCarryTheirSqlState) {
  auto pool = db_.Open(io_);
  auto rows = RunSync(io_, pool->Query(Context::Background(), "SELECT * FROM missing_table"));
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Text(),
            R"(ERROR: relation "missing_table" does not exist (SQLSTATE 42P01))");
  EXPECT_EQ(rows.error().Code(), "42P01");
  // A wrapped error still tells its code.
  EXPECT_EQ(errors::Wrap("failed to get product", rows.error()).Code(), "42P01");
  // The connection is still good for the next statement.
  auto ok = RunSync(io_, pool->Query(Context::Background(), "SELECT 1"));
  EXPECT_TRUE(ok) << ok.error().Text();
}

TEST_F(PoolTest, TransactionsCommitAndRollBack) {
  auto pool = db_.Open(io_);
  db_.Query("CREATE TABLE t (v int)");
  auto run = [&](bool commit, int v) -> Task<Result<>> {
    auto tx = co_await pool->Begin(Context::Background());
    if (!tx)
      co_return Fail(tx.error());
    if (auto r =
            co_await tx->Query(Context::Background(), "INSERT INTO t VALUES ($1)", pg::Args(v));
        !r) {
      co_return Fail(r.error());
    }
    if (commit)
      co_return co_await tx->Commit(Context::Background());
    co_return co_await tx->Rollback(Context::Background());
  };
  ASSERT_TRUE(RunSync(io_, run(true, 1)));
  ASSERT_TRUE(RunSync(io_, run(false, 2)));
  // A transaction dropped without an end leaves nothing behind either.
  RunSync(io_, [&]() -> Task<void> {
    auto tx = co_await pool->Begin(Context::Background());
    // Only what the dropped transaction leaves behind is checked, not the insert itself.
    static_cast<void>(co_await tx->Query(Context::Background(), "INSERT INTO t VALUES (3)"));
  }());
  auto rows = db_.Query("SELECT array_agg(v ORDER BY v)::text FROM t");
  EXPECT_EQ(rows.Text(0, 0), "{1}");
}

// A script is several statements in one text; a function body's own semicolons stay inside it.
TEST_F(PoolTest, ScriptsRunTheirStatementsInOrderAndStopAtTheFirstFailure) {
  auto pool = db_.Open(io_, 1);
  auto run = [&](std::string_view script) -> Task<Result<>> {
    auto tx = co_await pool->Begin(Context::Background());
    if (!tx)
      co_return Fail(tx.error());
    if (auto r = co_await tx->Script(Context::Background(), script); !r) {
      // The script's own failure is the answer; a failed rollback would show in the checks after.
      static_cast<void>(co_await tx->Rollback(Context::Background()));
      co_return Fail(r.error());
    }
    co_return co_await tx->Commit(Context::Background());
  };
  auto ok = RunSync(io_, run(R"(
CREATE TABLE s (v int);
CREATE FUNCTION twice(x int) RETURNS int LANGUAGE plpgsql AS $$
BEGIN
  RETURN x * 2;
END;
$$;
INSERT INTO s VALUES (twice(21));
)"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(db_.Query("SELECT array_agg(v)::text FROM s").Text(0, 0), "{42}");

  auto failed =
      RunSync(io_, run("INSERT INTO s VALUES (1); SELECT 1/0; INSERT INTO s VALUES (2);"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "ERROR: division by zero (SQLSTATE 22012)");
  EXPECT_EQ(db_.Query("SELECT array_agg(v)::text FROM s").Text(0, 0), "{42}");
  // The one connection is good for the next caller.
  auto after = RunSync(io_, pool->Query(Context::Background(), "SELECT 1"));
  EXPECT_TRUE(after) << after.error().Text();
}

// An early return leaves a transaction open: it is rolled back and its connection reused.
// A run that loses a serialization conflict runs again from the start, up to
// kTransactionAttempts runs in all; each re-run shows in the pool's stats.
TEST_F(PoolTest, TransactRunsAgainAfterAConflictAndCountsEachRerun) {
  auto pool = db_.Open(io_);
  db_.Query(R"(CREATE FUNCTION collide() RETURNS int LANGUAGE plpgsql AS $$
BEGIN RAISE EXCEPTION 'collided' USING ERRCODE = 'serialization_failure'; END $$)");
  struct Case {
    int conflicts;  // runs that collide before one goes through
    bool succeeds;
    int runs;
  };
  const Case cases[] = {
      {0, true, 1},
      {2, true, 3},
      {pg::kTransactionAttempts, false, pg::kTransactionAttempts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conflicts);
    const uint64_t before = pool->GetStats().transaction_retries;
    int runs = 0;
    const auto ctx = Context::Background();
    // The body's statements go through the pool: the context carries them into the transaction.
    auto body = [&runs, &pool, ctx,
                 conflicts = c.conflicts](pg::AfterCommit&) -> Task<Result<int>> {
      if (++runs <= conflicts) {
        auto collided = co_await pool->Query(ctx, "SELECT collide()");
        if (!collided)
          co_return Fail(collided.error());
      }
      co_return runs;
    };
    auto transaction = pg::Transact<int>(*pool, ctx, body);
    const auto out = RunSync(io_, std::move(transaction));
    EXPECT_EQ(out.has_value(), c.succeeds);
    if (!out) {
      EXPECT_EQ(out.error().GetKind(), errors::Kind::kAborted);
    }
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(pool->GetStats().transaction_retries - before, static_cast<uint64_t>(c.runs - 1));
  }
}

TEST_F(PoolTest, AbandonedTransactionIsRolledBackOnItsOwnConnection) {
  auto pool = db_.Open(io_, 1);
  db_.Query("CREATE TABLE t (id int PRIMARY KEY, v int)");
  db_.Query("INSERT INTO t VALUES (1, 0)");
  for (const char* last : {"UPDATE t SET v = 1", "SELECT 1/0"}) {
    SCOPED_TRACE(last);
    auto result = RunSync(io_, [&]() -> Task<std::string> {
      int64_t first = 0;
      {
        auto tx = co_await pool->Begin(Context::Background());
        if (!tx)
          co_return tx.error().Text();
        auto pid = co_await tx->Query(Context::Background(),
                                      "SELECT pg_backend_pid() FROM t WHERE id = 1 FOR UPDATE");
        if (!pid)
          co_return pid.error().Text();
        first = pid->Int(0, 0);
        // Succeeding or failing, the transaction is then abandoned: that is what is tested.
        static_cast<void>(co_await tx->Query(Context::Background(), last));
      }
      auto after =
          co_await pool->Query(Context::WithTimeout(std::chrono::seconds(5)),
                               "SELECT pg_backend_pid(), v FROM t WHERE id = 1 FOR UPDATE");
      if (!after)
        co_return after.error().Text();
      if (after->Int(0, 0) != first)
        co_return std::string("a new connection was opened");
      co_return "v=" + std::to_string(after->Int(0, 1));
    }());
    EXPECT_EQ(result, "v=0");
  }
  EXPECT_EQ(pool->GetStats().open, 1);
}

TEST_F(PoolTest, CommitOfFailedTransactionIsAnError) {
  auto pool = db_.Open(io_);
  auto result = RunSync(io_, [&]() -> Task<Result<>> {
    auto tx = co_await pool->Begin(Context::Background());
    // The statement fails on purpose; the commit that follows must report it.
    static_cast<void>(co_await tx->Query(Context::Background(), "SELECT 1/0"));
    co_return co_await tx->Commit(Context::Background());
  }());
  EXPECT_FALSE(result);
}

// The waiter outlasts several of its wake-up slices before the connection comes free.
TEST_F(PoolTest, WaitsForAFreeConnectionWithinTheLimit) {
  auto pool = db_.Open(io_, 1);
  for (int round = 0; round < 2; ++round) {
    auto both = RunSync(io_, [&]() -> Task<std::string> {
      auto [a, b] =
          co_await (pool->Query(Context::Background(), "SELECT pg_sleep(0.7)") &&
                    pool->Query(Context::WithTimeout(std::chrono::seconds(5)), "SELECT 2"));
      if (!a)
        co_return a.error().Text();
      co_return b ? std::to_string(b->Int(0, 0)) : b.error().Text();
    }());
    EXPECT_EQ(both, "2");
  }
  EXPECT_EQ(pool->GetStats().open, 1);
}

TEST_F(PoolTest, DeadlineCancelsTheRunningStatement) {
  auto pool = db_.Open(io_, 1);
  const auto started = std::chrono::steady_clock::now();
  auto rows = RunSync(io_, pool->Query(Context::WithTimeout(std::chrono::milliseconds(300)),
                                       "SELECT pg_sleep(30)"));
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Text(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  auto next = RunSync(io_, pool->Query(Context::Background(), "SELECT 1"));
  EXPECT_TRUE(next) << next.error().Text();
  // Nothing is left running on the server.
  auto active =
      db_.Query("SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep(30)%'");
  EXPECT_EQ(active.Int(0, 0), 0);
}

TEST_F(PoolTest, WaitingForAConnectionHonoursTheDeadline) {
  auto pool = db_.Open(io_, 1);
  auto result = RunSync(io_, [&]() -> Task<std::string> {
    auto [slow, waiting] =
        co_await (pool->Query(Context::Background(), "SELECT pg_sleep(1)") &&
                  pool->Query(Context::WithTimeout(std::chrono::milliseconds(200)), "SELECT 1"));
    co_return slow ? (waiting ? std::string("no error") : waiting.error().Text())
                   : slow.error().Text();
  }());
  EXPECT_EQ(result, "context deadline exceeded");
  EXPECT_EQ(pool->GetStats().waiting, 0);
}

TEST_F(PoolTest, DeadConnectionsAreReplaced) {
  auto pool = db_.Open(io_, 1);
  auto pid = RunSync(io_, pool->Query(Context::Background(), "SELECT pg_backend_pid()"));
  ASSERT_TRUE(pid);
  db_.Query("SELECT pg_terminate_backend($1)", pg::Args(pid->Int(0, 0)));
  for (int i = 0; i < 100; ++i) {
    if (db_.Query("SELECT 1 FROM pg_stat_activity WHERE pid = $1", pg::Args(pid->Int(0, 0)))
            .Size() == 0)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The idle connection's end was noticed before use: the next statement runs on a new one.
  auto again = RunSync(io_, pool->Query(Context::Background(), "SELECT pg_backend_pid()"));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_NE(again->Int(0, 0), pid->Int(0, 0));
}

TEST_F(PoolTest, OpenFailsWithTheClientMessage) {
  pg::PoolConfig cfg;
  cfg.dsn = "host='127.0.0.1' port='1' user='x' dbname='x' connect_timeout='5'";
  auto pool = RunSync(io_, pg::Pool::Open(io_.get_executor(), cfg));
  ASSERT_FALSE(pool);
  EXPECT_NE(pool.error().Text().find("Connection refused"), std::string::npos)
      << pool.error().Text();
}

}  // namespace
