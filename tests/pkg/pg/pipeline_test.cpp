// Read statements of many callers sharing pipelined connections.
#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "pkg/context/run.hpp"
#include "pkg/pg/pool.hpp"
#include "tests/support/pg.hpp"

namespace {

using context::Context;
using context::RunSync;
using namespace boost::asio::experimental::awaitable_operators;

struct Tally {
  std::atomic<int> right{0}, failed_alone{0}, wrong{0}, left{0};
};

// Every tenth caller sends a statement that fails; the rest must get their own answer.
Task<void> Ask(pg::Pool& pool, int64_t i, Tally& t, boost::asio::io_context& io) {
  const bool failing = i % 10 == 0;
  const auto params = pg::Args(i);
  const char* sql =
      failing ? "SELECT $1::bigint / ($1::bigint - $1::bigint)" : "SELECT $1::bigint * 2";
  auto rows = co_await pool.Read(Context::Background(), sql, params);
  if (failing && !rows && rows.error().Code() == "22012")
    ++t.failed_alone;
  else if (!failing && rows && rows->Int(0, 0) == 2 * i)
    ++t.right;
  else
    ++t.wrong;
  if (--t.left == 0)
    io.stop();
}

// A statement's first value, or its error's SQLSTATE.
std::string Outcome(const Result<pg::Rows>& rows) {
  return rows ? "= " + std::string(rows->Text(0, 0)) : "error " + rows.error().Code();
}

// Reads sql into `into`; the last of `left` callers stops io.
Task<void> AskInto(pg::Pool& pool, std::string sql, pg::Params params, std::string& into, int& left,
                   boost::asio::io_context& io) {
  auto rows = co_await pool.Read(Context::Background(), sql, params);
  into = Outcome(rows);
  if (--left == 0)
    io.stop();
}

class PipelineTest : public ::testing::Test {
 protected:
  boost::asio::io_context io_;
  testing_support::TestDatabase db_;
};

// A read shares one of the pool's two pipelined connections; any other statement runs on a
// connection of its own, never on a pipeline (where a lock or a session change would reach
// other callers' reads).
TEST_F(PipelineTest, ReadsShareThePipelinesOtherStatementsRunAlone) {
  auto pool = db_.Open(io_, 8);  // two pipelines
  std::set<int64_t> readers;
  for (int i = 0; i < 12; ++i) {
    auto pid = RunSync(io_, pool->Read(Context::Background(), "SELECT pg_backend_pid()"));
    ASSERT_TRUE(pid) << pid.error().Text();
    readers.insert(pid->Int(0, 0));
  }
  EXPECT_LE(readers.size(), 2u);
  for (int i = 0; i < 4; ++i) {
    auto pid = RunSync(io_, pool->Query(Context::Background(), "SELECT pg_backend_pid()"));
    ASSERT_TRUE(pid) << pid.error().Text();
    EXPECT_EQ(readers.count(pid->Int(0, 0)), 0u);
  }
}

TEST_F(PipelineTest, ManyCallersEachGetTheirOwnResult) {
  auto pool = db_.Open(io_, 8);  // two pipelines
  constexpr int kCallers = 500;
  Tally t;
  t.left = kCallers;
  for (int64_t i = 1; i <= kCallers; ++i)
    boost::asio::co_spawn(io_, Ask(*pool, i, t, io_), boost::asio::detached);
  io_.restart();
  std::thread helper([this] { io_.run(); });
  io_.run();
  helper.join();
  EXPECT_EQ(t.right, kCallers - kCallers / 10);
  EXPECT_EQ(t.failed_alone, kCallers / 10);
  EXPECT_EQ(t.wrong, 0);
}

TEST_F(PipelineTest, AnEndedRequestDoesNotHoldUpTheOthers) {
  auto pool = db_.Open(io_, 4);  // one pipeline, so both statements share it
  const auto started = std::chrono::steady_clock::now();
  auto result = RunSync(io_, [&]() -> Task<std::string> {
    auto [slow, next] = co_await (
        pool->Read(Context::WithTimeout(std::chrono::milliseconds(300)), "SELECT pg_sleep(30)") &&
        pool->Read(Context::Background(), "SELECT 7"));
    if (slow)
      co_return "the slow statement finished";
    if (!next)
      co_return "the next statement failed: " + next.error().Text();
    co_return slow.error().Text() + " / " + std::string(next->Text(0, 0));
  }());
  EXPECT_EQ(result, "context deadline exceeded / 7");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // The cancel reaches the server's backend on a connection of its own, so on a busy machine the
  // statement may still show as active for a moment after the answer: give it a few seconds
  // (without the cancel it would stay for 30).
  int64_t active = 1;
  for (int i = 0; i < 50 && active != 0; ++i) {
    if (i > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    active = db_.Query(
                    "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep(30)%' "
                    "AND state = 'active'")
                 .Int(0, 0);
  }
  EXPECT_EQ(active, 0);
}

// A statement that does not stop when cancelled (here one that catches the cancel, as a loop
// that seldom checks for one would ignore it) costs its connection: the read queued behind it
// runs on another connection rather than waiting for it to end.
TEST_F(PipelineTest, AStatementThatIgnoresItsCancelCostsItsConnectionNotTheReadsBehindIt) {
  db_.Query(R"sql(
      CREATE FUNCTION stubborn(seconds int) RETURNS int LANGUAGE plpgsql AS $$
      DECLARE
        until timestamptz := clock_timestamp() + make_interval(secs => seconds);
      BEGIN
        WHILE clock_timestamp() < until LOOP
          BEGIN
            PERFORM pg_sleep(0.05);
          EXCEPTION WHEN query_canceled THEN
            NULL;
          END;
        END LOOP;
        RETURN 1;
      END $$)sql");
  auto pool = db_.Open(io_, 4);  // one pipeline, so both statements share it
  auto result = RunSync(io_, [&]() -> Task<std::string> {
    auto [stubborn, next] = co_await (
        pool->Read(Context::WithTimeout(std::chrono::milliseconds(300)), "SELECT stubborn(20)") &&
        pool->Read(Context::Background(), "SELECT 7"));
    if (stubborn)
      co_return "the stubborn statement finished";
    if (!next)
      co_return "the next statement failed: " + next.error().Text();
    co_return std::string(next->Text(0, 0));
  }());
  EXPECT_EQ(result, "7");
  // The answer came while the stubborn statement still ran: nobody waited for it.
  auto running = db_.Query(
      "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT stubborn(20)%' "
      "AND state = 'active'");
  EXPECT_EQ(running.Int(0, 0), 1);
  EXPECT_EQ(RunSync(io_, pool->Read(Context::Background(), "SELECT 8")).value().Text(0, 0), "8");
}

// A caller that stops waiting may free the text of its statement while the statement is still
// queued; a failed Prepare found afterwards must still be forgotten, so the text prepares again.
TEST_F(PipelineTest, AnAbandonedStatementWhosePrepareFailsIsPreparedAgainLater) {
  auto pool = db_.Open(io_, 4);  // one pipeline: the statement queues behind the slow one
  auto gave_up = RunSync(io_, [&]() -> Task<std::string> {
    auto text = std::make_unique<std::string>("SELECT * FROM created_later");
    auto give_up = [&]() -> Task<std::string> {
      auto rows = co_await pool->Read(Context::WithTimeout(std::chrono::milliseconds(100)), *text);
      text.reset();
      co_return rows ? std::string("answered") : rows.error().Text();
    };
    auto [slow, abandoned] =
        co_await (pool->Read(Context::Background(), "SELECT pg_sleep(0.6)") && give_up());
    if (!slow)
      co_return slow.error().Text();
    co_return abandoned;
  }());
  EXPECT_EQ(gave_up, "context deadline exceeded");
  db_.Query("CREATE TABLE created_later (v int)");
  auto rows = RunSync(io_, pool->Read(Context::Background(), "SELECT * FROM created_later"));
  EXPECT_TRUE(rows) << rows.error().Text();
}

// Two uses of one text sent before the first one's Prepare has failed: the second counted on that
// Prepare and runs again, prepared anew, so it fails for its own reason.
TEST_F(PipelineTest, AStatementThatCountedOnAFailedPrepareIsPreparedAgain) {
  auto pool = db_.Open(io_, 4);  // one pipeline: both queue behind the slow statement
  auto errors = RunSync(io_, [&]() -> Task<std::string> {
    auto [slow, first, second] =
        co_await (pool->Read(Context::Background(), "SELECT pg_sleep(0.3)") &&
                  pool->Read(Context::Background(), "SELECT * FROM never_created") &&
                  pool->Read(Context::Background(), "SELECT * FROM never_created"));
    if (!slow)
      co_return slow.error().Text();
    co_return (first ? std::string("answered") : first.error().Code()) + " " +
        (second ? std::string("answered") : second.error().Code());
  }());
  EXPECT_EQ(errors, "42P01 42P01");
}

// Statements sent together share one sync, where one failure aborts the rest of the group: each
// caller must still get exactly what its statement gives alone. Texts new to the connection are
// among them, so a Prepare is aborted too, and the same texts work afterwards.
TEST_F(PipelineTest, StatementsSentTogetherEachGetWhatTheyWouldAlone) {
  struct Case {
    const char* sql;
    std::optional<std::string> param;
  };
  const std::vector<Case> cases = {
      {"SELECT $1::int + 1", "6"},
      {"SELECT $1::int * 2", "20"},
      {"SELECT $1::int + 1", "not a number"},  // a bad cast: 22P02
      {"SELECT $1::int * 3", "5"},             // first seen after the failure
      {"SELECT $1::int + 1", "41"},            // the failed one's text, a good value
      {"SELECT 1 / $1::int", "0"},             // fails too: 22012
      {"SELECT coalesce($1::text, 'none')", std::nullopt},
      {"SELECT count(*) FROM generate_series(1, $1::int)", "1000"},
  };
  // What each gives alone, one after another, on a pool of its own.
  std::vector<std::string> alone;
  {
    auto solo = db_.Open(io_, 4);
    for (const Case& c : cases) {
      auto rows = RunSync(io_, solo->Read(Context::Background(), c.sql, pg::Params{c.param}));
      alone.push_back(Outcome(rows));
    }
  }
  ASSERT_EQ(alone[2], "error 22P02");
  ASSERT_EQ(alone[5], "error 22012");

  auto pool = db_.Open(io_, 4);  // one pipeline: every statement goes out on it
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto before = pool->GetStats();
    std::vector<std::string> together(cases.size());
    int left = static_cast<int>(cases.size());
    // Spawned in one go, so they reach the pipeline in one turn and share a sync.
    for (size_t i = 0; i < cases.size(); ++i) {
      boost::asio::co_spawn(
          io_, AskInto(*pool, cases[i].sql, pg::Params{cases[i].param}, together[i], left, io_),
          boost::asio::detached);
    }
    io_.restart();
    io_.run();
    EXPECT_EQ(together, alone);
    const auto after = pool->GetStats();
    // Fewer syncs than statements: they did share one (the aborted ones then ran alone).
    EXPECT_LT(after.pipeline_syncs - before.pipeline_syncs,
              after.pipeline_statements - before.pipeline_statements);
  }
}

TEST_F(PipelineTest, ALostConnectionFailsItsStatementsAndIsReplaced) {
  auto pool = db_.Open(io_, 4);
  auto pid = RunSync(io_, pool->Read(Context::Background(), "SELECT pg_backend_pid()"));
  ASSERT_TRUE(pid) << pid.error().Text();
  auto result = RunSync(io_, [&]() -> Task<std::string> {
    auto [queued, killer] =
        co_await (pool->Read(Context::Background(), "SELECT pg_sleep(5)") &&
                  pool->Exec(Context::Background(), "SELECT pg_terminate_backend($1)",
                             pg::Args(pid->Int(0, 0))));
    if (!killer)
      co_return "could not terminate: " + killer.error().Text();
    co_return queued ? std::string("survived") : queued.error().Text();
  }());
  EXPECT_NE(result.find("terminating connection"), std::string::npos) << result;
  auto again = RunSync(io_, pool->Read(Context::Background(), "SELECT pg_backend_pid()"));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_NE(again->Int(0, 0), pid->Int(0, 0));
}

}  // namespace
