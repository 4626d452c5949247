/*
 * Runs the Redis client against a real server process and checks reply order, reply kinds, login,
 * reconnection and deadlines. The client's coroutines live on the fixture's io_context, which has
 * no thread of its own here, so they advance just while a test runs that context, through RunSync
 * or by hand. Tests of reconnection therefore keep sending commands until one gets through.
 * Failures come back as values that carry an error kind, and the kind tells a lost connection from
 * a missed deadline.
 */
#include <gtest/gtest.h>

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pkg/context/run.hpp"
#include "pkg/redis/client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/redis_server.hpp"

namespace {

using context::RunSync;
using redis::Reply;
using std::chrono::milliseconds;
using testing_support::RedisServer;

// For commands that aren't meant to run out of time; the deadline test passes a much shorter
// limit.
constexpr milliseconds kPatient{2000};

// Clients hold the executor of io_, so they must be gone before it. Tests keep them as local
// variables, which are destroyed before the fixture's members, and declare the server first so
// that it outlives its client.
class RedisClientTest : public ::testing::Test {
 protected:
  // As the server process does: a write to a connection the server has closed must fail, not end
  // the process.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  std::unique_ptr<redis::Client> Connect(const RedisServer& server, redis::Options options = {}) {
    options.host = "127.0.0.1";
    options.port = server.Port();
    // Short pauses between attempts let a reconnection fit many times over into the 10 s that
    // RunOnceConnected allows.
    options.min_backoff = milliseconds(20);
    options.max_backoff = milliseconds(200);
    auto client = std::make_unique<redis::Client>(io_.get_executor(), std::move(options));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so can't be
    // used in a function that returns one.
    EXPECT_TRUE(RunSync(io_, client->WaitReady(std::chrono::seconds(10))));
    return client;
  }

  Result<Reply> Run(redis::Client& client, std::vector<std::string> command,
                    milliseconds timeout = kPatient) {
    return RunSync(io_, client.Command(std::move(command), timeout));
  }

  // Sends the command until it succeeds (the client reconnecting meanwhile), for 10 s at most.
  Result<Reply> RunOnceConnected(redis::Client& client, const std::vector<std::string>& command) {
    auto attempt = [&]() -> Task<Result<Reply>> {
      boost::asio::steady_timer pause(io_);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (;;) {
        auto reply = co_await client.Command(command, kPatient);
        // The time is checked after an attempt, so at least one is made, and when time is up the
        // caller gets the last failure to report.
        if (reply || std::chrono::steady_clock::now() > until)
          co_return reply;
        // Without a connection a command fails at once, so the loop would spin without this pause.
        pause.expires_after(milliseconds(20));
        co_await pause.async_wait(boost::asio::use_awaitable);
      }
    };
    // The coroutine reaches its captures through the lambda object, so attempt has to stay alive
    // until RunSync returns. Calling a temporary lambda here would leave them dangling.
    auto task = attempt();
    return RunSync(io_, std::move(task));
  }

  boost::asio::io_context io_;
};

TEST_F(RedisClientTest, PipelinedCommandsComeBackInOrder) {
  RedisServer server;
  auto client = Connect(server);
  // All are written before any reply is read; each must get the reply to its own command.
  constexpr int kCommands = 200;
  std::vector<Result<Reply>> replies(kCommands);
  int done = 0;
  for (int i = 0; i < kCommands; ++i) {
    // Mixing two commands makes a mix-up visible: a shift by one gives the wrong kind of reply, a
    // shift by two the wrong number or text.
    std::vector<std::string> command =
        i % 2 == 0 ? std::vector<std::string>{"INCR", "counter"}
                   : std::vector<std::string>{"ECHO", "reply " + std::to_string(i)};
    boost::asio::co_spawn(io_, client->Command(std::move(command), kPatient),
                          [&replies, &done, i](const std::exception_ptr&, Result<Reply> r) {
                            // Replies are stored by the index of their command, so the order in
                            // which the handlers run doesn't affect the checks.
                            replies[static_cast<size_t>(i)] = std::move(r);
                            ++done;
                          });
  }
  // Connect has already run this context, and one that has stopped runs no handlers until it is
  // restarted.
  io_.restart();
  // Runs one handler at a time and waits up to 10 s for each. A client that hangs makes the call
  // return 0, which ends the loop and leaves the count below to report it.
  while (done < kCommands && io_.run_one_for(std::chrono::seconds(10)) > 0) {
  }
  ASSERT_EQ(done, kCommands);
  for (int i = 0; i < kCommands; ++i) {
    const auto& r = replies[static_cast<size_t>(i)];
    ASSERT_TRUE(r) << i << ": " << r.error().Text();
    if (i % 2 == 0) {
      EXPECT_EQ(r->kind, Reply::Kind::kInteger) << i;
      // The counter starts from nothing: i = 0 gives 1, i = 2 gives 2, and i = 198 gives 100.
      EXPECT_EQ(r->integer, i / 2 + 1) << i;
    } else {
      EXPECT_EQ(r->text, "reply " + std::to_string(i));
    }
  }
}

TEST_F(RedisClientTest, RepliesOfEveryKindAndBinarySafeArguments) {
  RedisServer server;
  auto client = Connect(server);
  using namespace std::string_literals;
  // Ten bytes, as STRLEN confirms below: a zero byte, line ends, and a piece that looks like the
  // protocol's own length header. The s suffix keeps the whole literal; a plain C string would end
  // at the zero byte.
  const std::string binary = "a\0b\r\n$3\r\nc"s;
  ASSERT_TRUE(Run(*client, {"RPUSH", "list", "x", "", binary}));
  ASSERT_TRUE(Run(*client, {"SET", "text", binary}));

  struct Case {
    std::vector<std::string> command;
    Reply::Kind kind;
    std::string text;
    int64_t integer;
    size_t elements;
  } cases[] = {
      {{"PING"}, Reply::Kind::kStatus, "PONG", 0, 0},
      {{"GET", "text"}, Reply::Kind::kString, binary, 0, 0},
      {{"GET", "missing"}, Reply::Kind::kNil, "", 0, 0},
      {{"STRLEN", "text"}, Reply::Kind::kInteger, "", 10, 0},
      {{"LRANGE", "list", "0", "-1"}, Reply::Kind::kArray, "", 0, 3},
  };
  for (const auto& c : cases) {
    auto r = Run(*client, c.command);
    ASSERT_TRUE(r) << c.command[0] << ": " << r.error().Text();
    EXPECT_EQ(r->kind, c.kind) << c.command[0];
    EXPECT_EQ(r->text, c.text) << c.command[0];
    EXPECT_EQ(r->integer, c.integer) << c.command[0];
    EXPECT_EQ(r->elements.size(), c.elements) << c.command[0];
  }
  const auto list = Run(*client, {"LRANGE", "list", "0", "-1"});
  ASSERT_TRUE(list);
  // An empty element is a string of length zero and must not be confused with nil.
  EXPECT_EQ(list->elements.at(1).kind, Reply::Kind::kString);
  EXPECT_EQ(list->elements.at(1).text, "");
  EXPECT_EQ(list->elements.at(2).text, binary);

  // An error reply is a failure named by its first word; the connection stays usable.
  const auto wrong = Run(*client, {"LPUSH", "text", "x"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Code(), "WRONGTYPE");
  EXPECT_EQ(wrong.error().GetKind(), errors::Kind::kInternal);
  EXPECT_TRUE(Run(*client, {"PING"}));
}

TEST_F(RedisClientTest, AuthenticatesAndSelectsItsDatabase) {
  RedisServer server("s3cret pass");
  redis::Options options;
  options.password = "s3cret pass";
  options.db = 3;
  auto client = Connect(server, options);
  ASSERT_TRUE(Run(*client, {"SET", "where", "db three"}));
  // Asking through a separate connection shows where the key went: it is in database 3 and not in
  // database 0.
  EXPECT_EQ(server.Cli({"GET", "where"}, 3), "db three");
  EXPECT_EQ(server.Cli({"EXISTS", "where"}, 0), "0");

  // A wrong password never makes a usable connection: commands fail at once, as unavailable.
  options.host = "127.0.0.1";
  // Connect filled in its own copy of the options, so host and port are still unset in this one.
  options.port = server.Port();
  options.password = "wrong";
  redis::Client refused(io_.get_executor(), options);
  EXPECT_FALSE(RunSync(io_, refused.WaitReady(milliseconds(500))));
  const auto r = Run(refused, {"PING"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().GetKind(), errors::Kind::kUnavailable);
}

TEST_F(RedisClientTest, ReconnectsAfterTheConnectionIsLost) {
  RedisServer server;
  auto client = Connect(server);
  // The server gives each connection its own id, so a different id later proves that a new
  // connection was made.
  const auto first = Run(*client, {"CLIENT", "ID"});
  ASSERT_TRUE(first) << first.error().Text();

  // The server closes this connection: the client opens another by itself.
  ASSERT_EQ(server.Cli({"CLIENT", "KILL", "ID", std::to_string(first->integer)}), "1");
  auto second = RunOnceConnected(*client, {"CLIENT", "ID"});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_NE(second->integer, first->integer);

  // The server goes away: commands fail at once while it is gone, and work again once it is back.
  server.Stop();
  const auto gone = Run(*client, {"PING"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().GetKind(), errors::Kind::kUnavailable);
  // The client keeps the port it was given at the start, so the server has to come back on that
  // one.
  server.Start();
  const auto back = RunOnceConnected(*client, {"PING"});
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->text, "PONG");
}

TEST_F(RedisClientTest, ServerThatStopsAnsweringFailsTheCommandAtItsDeadline) {
  RedisServer server;
  auto client = Connect(server);
  server.Freeze();
  const auto late = Run(*client, {"PING"}, milliseconds(100));
  // Resumed before the assertion, which would leave the test on failure with the server still
  // frozen.
  server.Resume();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().GetKind(), errors::Kind::kDeadlineExceeded);
  // The late reply is dropped, not handed to the next command.
  const auto next = RunOnceConnected(*client, {"ECHO", "next"});
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->text, "next");
}

TEST_F(RedisClientTest, NoServerMeansUnavailableAtOnce) {
  redis::Options options;
  options.host = "127.0.0.1";
  options.port = testing_support::FreePort();
  redis::Client client(io_.get_executor(), options);
  EXPECT_FALSE(RunSync(io_, client.WaitReady(milliseconds(300))));
  const auto r = Run(client, {"PING"});
  ASSERT_FALSE(r);
  // The kind shows that the command didn't wait: using up its 2 s would have given
  // kDeadlineExceeded.
  EXPECT_EQ(r.error().GetKind(), errors::Kind::kUnavailable);
}

}  // namespace
