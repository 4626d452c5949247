#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "pkg/context/task.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/logger/logger.hpp"

// A Redis client on hiredis, Debian's libhiredis: small, packaged, and its asynchronous API
// leaves the event loop to the caller, so the socket is awaited by the same Asio threads as
// everything else. redis-plus-plus is not packaged for Debian, and Boost.Redis comes only with
// Boost 1.84, newer than Debian 12's 1.81.
namespace redis {

// One reply as Redis sent it; an error reply inside an array stays an element of kind kError.
struct Reply {
  enum class Kind : uint8_t { kNil, kString, kStatus, kInteger, kArray, kError };
  Kind kind = Kind::kNil;
  std::string text;  // a string, a status or an error
  int64_t integer = 0;
  std::vector<Reply> elements;
};

struct Options {
  std::string host;
  int port = 6379;
  std::string password;  // AUTH on every connection when not empty
  int64_t db = 0;        // SELECT on every connection when not 0
  // Resolving, connecting, AUTH and SELECT together, before the attempt is given up.
  std::chrono::milliseconds connect_timeout{1000};
  // The wait before the first new attempt after a loss or a failure; doubled up to the maximum.
  std::chrono::milliseconds min_backoff{100};
  std::chrono::milliseconds max_backoff{5000};
  // Commands awaiting their replies on the connection; past this a command fails at once, so a
  // stalled server cannot make the process queue without bound.
  size_t max_in_flight = 10000;
  // A connection whose oldest command has waited this long is taken for dead and opened again:
  // a server host that vanished sends no reset, and its socket would otherwise stay open.
  std::chrono::milliseconds stall_timeout{3000};
};

// The connection state of a client, shared by its handle and its running coroutines.
class Connection;

// One connection to a Redis server, kept open in the background: a lost connection is opened
// again after a back-off. Commands from any thread are pipelined on it (each is written as soon
// as it is given; replies come back in the order the commands were sent). While no connection is
// ready a command fails at once: callers decide what to do without a server rather than wait.
// hiredis writes with write(2), so the process must ignore SIGPIPE (the server's main does), or a
// server closing the connection mid-write would end it.
class Client {
 public:
  // Starts connecting on its own strand of ex. log, when given, hears of each connection made
  // and lost (never the password).
  Client(const boost::asio::any_io_executor& ex, Options options, logger::Logger* log = nullptr);
  // Closes the connection; every command still waiting fails. Call it only where no thread runs
  // the executor (after the I/O threads have stopped), as the process does at exit.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one command (its arguments as binary-safe strings) and awaits its reply for at most
  // timeout. An error reply fails with the reply's first word as the error's code ("NOSCRIPT");
  // no connection, a lost one and a late reply fail as unavailable or deadline exceeded.
  Task<Result<Reply>> Command(std::vector<std::string> args, std::chrono::milliseconds timeout);
  // Waits until a connection is ready, for at most within; false when none is by then.
  Task<bool> WaitReady(std::chrono::milliseconds within);

 private:
  std::shared_ptr<Connection> conn_;
};

}  // namespace redis
