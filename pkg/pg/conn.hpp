#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <libpq-fe.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pkg/context/context.hpp"
#include "pkg/context/task.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/pg/rows.hpp"

namespace pg {

// One libpq connection in non-blocking mode; its socket is awaited through Asio, so no call
// blocks the thread. Used by one caller at a time (the pool hands it out).
class Conn {
 public:
  static Task<Result<std::unique_ptr<Conn>>> Connect(boost::asio::any_io_executor ex,
                                                     const std::string& dsn, bool log_statements);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement, prepared on this connection the first time its text is seen.
  Task<Result<Rows>> Query(const context::Context& ctx, std::string_view sql, const Params& params);
  // Runs one statement without keeping a prepared form (DDL, one-off statements).
  Task<Result<Rows>> Exec(const context::Context& ctx, std::string_view sql,
                          const Params& params = {});
  // Runs statements separated by semicolons, without parameters, stopping at the first that
  // fails (a migration file; dollar-quoted bodies are the server's to split, not ours).
  Task<Result<>> Script(const context::Context& ctx, std::string_view sql);

  bool Broken() const { return broken_ || PQstatus(conn_) != CONNECTION_OK; }
  // No transaction is open or aborted on it.
  bool Idle() const { return PQtransactionStatus(conn_) == PQTRANS_IDLE; }
  // A transaction is open or aborted on it, and no statement is running.
  bool InTransaction() const {
    const auto st = PQtransactionStatus(conn_);
    return st == PQTRANS_INTRANS || st == PQTRANS_INERROR;
  }
  std::chrono::steady_clock::time_point Born() const { return born_; }
  void MarkBroken() { broken_ = true; }
  // False once the server has gone: an idle connection whose server restarted or terminated it
  // has a closing notice or an end of stream waiting on its socket.
  bool StillOpen();

 private:
  friend class Pipeline;
  Conn(const boost::asio::any_io_executor& ex, PGconn* conn, bool log_statements);

  Task<Result<>> WaitSocket(const context::Context& ctx,
                            boost::asio::posix::stream_descriptor::wait_type w);
  // The socket is readable (or writable) now.
  bool Ready(boost::asio::posix::stream_descriptor::wait_type w) const;
  Task<Result<>> Flush(const context::Context& ctx);
  Task<Result<Rows>> Collect(const context::Context& ctx);
  Task<Result<>> Prepare(const context::Context& ctx, const std::string& name, std::string_view sql,
                         size_t nparams);
  Task<Result<Rows>> Run(const context::Context& ctx, std::string_view sql, const Params& params,
                         bool prepared);
  Task<void> CancelRunning();
  errors::Error ConnectionError(std::string_view what);

  PGconn* conn_;
  boost::asio::posix::stream_descriptor sock_;
  boost::asio::steady_timer timer_;
  std::unordered_map<std::string, std::string> prepared_;  // SQL text -> statement name
  bool log_statements_;
  bool broken_ = false;
  std::chrono::steady_clock::time_point born_ = std::chrono::steady_clock::now();
};

// "ERROR: <message> (SQLSTATE <code>)" of a failed statement; the SQLSTATE is the error's code,
// and its class gives the error's kind (a unique violation is kAlreadyExists, a value that does
// not fit is kInvalidArgument, a lost connection kUnavailable, ...).
errors::Error ResultError(const PGresult* res);
// A connection-level failure: the database could not be reached or went away.
inline errors::Error Unavailable(std::string text) {
  return errors::Error::Internal(errors::Kind::kUnavailable, std::move(text), "",
                                 "the database is unavailable");
}

namespace detail {
// The statement log line (text, duration, rows, error); never the parameters.
void LogStatement(std::string_view sql, std::chrono::steady_clock::duration took, int64_t rows,
                  const errors::Error* err);
// Asks the server to stop what it is running on conn; sent from a side thread, not awaited.
void CancelInBackground(PGconn* conn);
}  // namespace detail

}  // namespace pg
