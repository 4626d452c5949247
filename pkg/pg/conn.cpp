#include "pkg/pg/conn.hpp"

#include <poll.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pg {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using WaitType = asio::posix::stream_descriptor::wait_type;

namespace {

// A wait on the socket wakes at least this often to notice a cancelled request.
constexpr auto kCancelPollSlice = std::chrono::milliseconds(200);

// libpq's messages can span lines (a hint on a tab-indented second line): one line here.
std::string TrimmedMessage(const char* msg) {
  std::string s;
  bool space = false;
  for (const char* p = msg ? msg : ""; *p != '\0'; ++p) {
    if (*p == '\n' || *p == '\t' || *p == '\r') {
      space = true;
      continue;
    }
    if (space && !s.empty())
      s += ' ';
    space = false;
    s += *p;
  }
  return s;
}

// libpq's cancel request opens a connection of its own and blocks: it runs off the I/O threads.
asio::thread_pool& CancelThreads() {
  static asio::thread_pool pool(1);
  return pool;
}

// Blocks until the server has the request (PQcancel opens a connection of its own): run on the
// cancel threads only.
void SendCancel(PGcancel* cancel) {
  char err[256];
  PQcancel(cancel, err, sizeof err);
  PQfreeCancel(cancel);
}

}  // namespace

namespace detail {

void LogStatement(std::string_view sql, std::chrono::steady_clock::duration took, int64_t rows,
                  const errors::Error* err) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  // Only the statement text is written: parameters may hold secrets.
  if (err != nullptr) {
    std::printf("%s [%.3fms] [rows:%lld] %.*s -- %s\n", stamp, ms, static_cast<long long>(rows),
                static_cast<int>(sql.size()), sql.data(), err->Text().c_str());
  } else {
    std::printf("%s [%.3fms] [rows:%lld] %.*s\n", stamp, ms, static_cast<long long>(rows),
                static_cast<int>(sql.size()), sql.data());
  }
  std::fflush(stdout);
}

void CancelInBackground(PGconn* conn) {
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr)
    return;
  asio::post(CancelThreads(), [cancel] { SendCancel(cancel); });
}

}  // namespace detail

namespace {

// What a failed statement means to the caller, by SQLSTATE class: the caller's data broke a
// rule (4xx) or the database could not serve (5xx). The words are the caller's; the server's own
// text stays in the log.
struct Meaning {
  errors::Kind kind;
  const char* public_text;
};

Meaning MeaningOf(std::string_view code) {
  using errors::Kind;
  if (code == "23505")
    return {Kind::kAlreadyExists, "a record with this value already exists"};
  if (code == "23503")
    return {Kind::kInvalidArgument, "a referenced record does not exist"};
  if (code == "23502")
    return {Kind::kInvalidArgument, "a required value is missing"};
  if (code == "23514")
    return {Kind::kInvalidArgument, "a value is outside what its field allows"};
  if (code == "22001")
    return {Kind::kInvalidArgument, "a value is too long for its field"};
  if (code == "22003")
    return {Kind::kInvalidArgument, "a number is out of range for its field"};
  if (code.starts_with("22"))
    return {Kind::kInvalidArgument, "a value has the wrong form for its field"};
  if (code == "40001" || code == "40P01")
    return {Kind::kAborted, "the change collided with a concurrent one"};
  if (code == "57014")
    return {Kind::kDeadlineExceeded, "the statement ran out of time"};
  if (code.starts_with("08") || code.starts_with("53") || code == "57P01" || code == "57P02" ||
      code == "57P03")
    return {Kind::kUnavailable, "the database is unavailable"};
  return {Kind::kInternal, ""};
}

}  // namespace

errors::Error ResultError(const PGresult* res) {
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* message = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (message == nullptr)
    return errors::Error::Internal(errors::Kind::kUnavailable,
                                   TrimmedMessage(PQresultErrorMessage(res)), "",
                                   "the database is unavailable");
  std::string text = std::string(severity ? severity : "ERROR") + ": " + message;
  if (code != nullptr)
    text += std::string(" (SQLSTATE ") + code + ")";
  const Meaning meaning = MeaningOf(code ? code : "");
  return errors::Error::Internal(meaning.kind, std::move(text), code ? code : "",
                                 meaning.public_text);
}

Conn::Conn(const asio::any_io_executor& ex, PGconn* conn, bool log_statements)
    : conn_(conn), sock_(ex), timer_(ex), log_statements_(log_statements) {}

Conn::~Conn() {
  // libpq owns the socket: detach it from Asio before PQfinish closes it.
  if (sock_.is_open())
    sock_.release();
  PQfinish(conn_);
}

errors::Error Conn::ConnectionError(std::string_view what) {
  broken_ = true;
  std::string msg = TrimmedMessage(PQerrorMessage(conn_));
  if (msg.empty())
    msg = std::string(what);
  return Unavailable(std::move(msg));
}

Task<Result<std::unique_ptr<Conn>>> Conn::Connect(asio::any_io_executor ex, const std::string& dsn,
                                                  bool log_statements) {
  PGconn* raw = PQconnectStart(dsn.c_str());
  if (raw == nullptr)
    co_return Fail(std::string("out of memory allocating a connection"));
  std::unique_ptr<Conn> conn(new Conn(ex, raw, log_statements));
  if (PQstatus(raw) == CONNECTION_BAD)
    co_return Fail(conn->ConnectionError("connection failed"));

  const auto background = context::Context::Background();
  for (;;) {
    const PostgresPollingStatusType st = PQconnectPoll(raw);
    if (st == PGRES_POLLING_OK)
      break;
    if (st == PGRES_POLLING_FAILED)
      co_return Fail(conn->ConnectionError("connection failed"));
    // The socket can change while libpq tries the addresses of a host one by one.
    const int fd = PQsocket(raw);
    if (!conn->sock_.is_open() || conn->sock_.native_handle() != fd) {
      if (conn->sock_.is_open())
        conn->sock_.release();
      conn->sock_.assign(fd);
    }
    auto waited = co_await conn->WaitSocket(
        background, st == PGRES_POLLING_READING ? WaitType::wait_read : WaitType::wait_write);
    if (!waited)
      co_return Fail(waited.error());
  }
  if (PQsetnonblocking(raw, 1) != 0)
    co_return Fail(conn->ConnectionError("cannot set non-blocking"));
  const int fd = PQsocket(raw);
  if (!conn->sock_.is_open() || conn->sock_.native_handle() != fd) {
    if (conn->sock_.is_open())
      conn->sock_.release();
    conn->sock_.assign(fd);
  }
  co_return conn;
}

bool Conn::StillOpen() {
  if (Broken())
    return false;
  // Nothing is owed to an idle connection: anything readable is the server's goodbye (or a rare
  // notice, for which a new connection is a small price).
  pollfd p{PQsocket(conn_), POLLIN, 0};
  if (::poll(&p, 1, 0) == 0)
    return true;
  broken_ = true;
  return false;
}

bool Conn::Ready(WaitType w) const {
  pollfd p{PQsocket(conn_), static_cast<short>(w == WaitType::wait_write ? POLLOUT : POLLIN), 0};
  return ::poll(&p, 1, 0) > 0;
}

// A reply that is already there needs no trip through the reactor, so a wait looks first. Every
// wait, with a deadline or not, ends after a slice and looks again: a cancelled request notices
// within a slice, and no missed readiness event can hold a statement for longer.
Task<Result<>> Conn::WaitSocket(const context::Context& ctx, WaitType w) {
  for (;;) {
    if (auto err = ctx.Err())
      co_return Fail(*err);
    if (Ready(w))
      co_return Result<>{};
    timer_.expires_at(std::min(ctx.Deadline(), context::Clock::now() + kCancelPollSlice));
    auto which = co_await (sock_.async_wait(w, asio::use_awaitable) ||
                           timer_.async_wait(asio::use_awaitable));
    if (which.index() == 0)
      co_return Result<>{};
  }
}

Task<Result<>> Conn::Flush(const context::Context& ctx) {
  for (;;) {
    const int r = PQflush(conn_);
    if (r == 0)
      co_return Result<>{};
    if (r < 0)
      co_return Fail(ConnectionError("could not send data to server"));
    auto waited = co_await WaitSocket(ctx, WaitType::wait_write);
    if (!waited)
      co_return Fail(waited.error());
    if (PQconsumeInput(conn_) == 0)
      co_return Fail(ConnectionError("could not receive data"));
  }
}

Task<void> Conn::CancelRunning() {
  PGcancel* cancel = PQgetCancel(conn_);
  if (cancel == nullptr)
    co_return;
  co_await asio::co_spawn(
      CancelThreads(),
      [cancel]() -> Task<void> {
        SendCancel(cancel);
        co_return;
      },
      asio::use_awaitable);
}

Task<Result<Rows>> Conn::Collect(const context::Context& ctx) {
  std::optional<errors::Error> failure;
  std::optional<errors::Error> cancelled;
  Rows last;
  for (;;) {
    while (PQisBusy(conn_)) {
      const context::Context wait_ctx = cancelled ? context::Context::Background() : ctx;
      auto waited = co_await WaitSocket(wait_ctx, WaitType::wait_read);
      if (!waited) {
        if (broken_ || cancelled)
          co_return Fail(waited.error());
        // The request ended: ask the server to stop, then drain what it still sends.
        cancelled = waited.error();
        co_await CancelRunning();
        continue;
      }
      if (PQconsumeInput(conn_) == 0)
        co_return Fail(ConnectionError("could not receive data"));
    }
    PGresult* res = PQgetResult(conn_);
    if (res == nullptr)
      break;
    switch (PQresultStatus(res)) {
      case PGRES_FATAL_ERROR:
      case PGRES_NONFATAL_ERROR:
      case PGRES_BAD_RESPONSE:
        if (!failure)
          failure = ResultError(res);
        PQclear(res);
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        PQclear(res);
        broken_ = true;
        co_return Fail(std::string("COPY is not supported"));
      default:
        last = Rows(res);
    }
  }
  if (PQstatus(conn_) == CONNECTION_BAD)
    broken_ = true;
  if (cancelled)
    co_return Fail(*cancelled);
  if (failure)
    co_return Fail(*failure);
  co_return last;
}

Task<Result<>> Conn::Prepare(const context::Context& ctx, const std::string& name,
                             std::string_view sql, size_t nparams) {
  const std::string text(sql);
  if (PQsendPrepare(conn_, name.c_str(), text.c_str(), static_cast<int>(nparams), nullptr) == 0) {
    co_return Fail(ConnectionError("could not send statement"));
  }
  if (auto f = co_await Flush(ctx); !f)
    co_return Fail(f.error());
  auto res = co_await Collect(ctx);
  if (!res)
    co_return Fail(res.error());
  co_return Result<>{};
}

Task<Result<Rows>> Conn::Run(const context::Context& ctx, std::string_view sql,
                             const Params& params, bool prepared) {
  const auto started = std::chrono::steady_clock::now();
  if (auto err = ctx.Err())
    co_return Fail(*err);

  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params)
    values.push_back(p ? p->c_str() : nullptr);
  const int n = static_cast<int>(params.size());

  int sent;
  if (prepared) {
    auto it = prepared_.find(std::string(sql));
    if (it == prepared_.end()) {
      std::string name = "k" + std::to_string(prepared_.size() + 1);
      auto ok = co_await Prepare(ctx, name, sql, params.size());
      if (!ok) {
        if (log_statements_)
          detail::LogStatement(sql, std::chrono::steady_clock::now() - started, 0, &ok.error());
        co_return Fail(ok.error());
      }
      it = prepared_.emplace(std::string(sql), std::move(name)).first;
    }
    sent = PQsendQueryPrepared(conn_, it->second.c_str(), n, values.data(), nullptr, nullptr, 0);
  } else {
    const std::string text(sql);
    sent = PQsendQueryParams(conn_, text.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0);
  }
  if (sent == 0)
    co_return Fail(ConnectionError("could not send statement"));
  if (auto f = co_await Flush(ctx); !f)
    co_return Fail(f.error());
  auto rows = co_await Collect(ctx);
  if (log_statements_) {
    detail::LogStatement(sql, std::chrono::steady_clock::now() - started,
                         rows ? rows->Affected() : 0, rows ? nullptr : &rows.error());
  }
  co_return rows;
}

Task<Result<Rows>> Conn::Query(const context::Context& ctx, std::string_view sql,
                               const Params& params) {
  return Run(ctx, sql, params, true);
}

Task<Result<Rows>> Conn::Exec(const context::Context& ctx, std::string_view sql,
                              const Params& params) {
  return Run(ctx, sql, params, false);
}

Task<Result<>> Conn::Script(const context::Context& ctx, std::string_view sql) {
  const auto started = std::chrono::steady_clock::now();
  if (auto err = ctx.Err())
    co_return Fail(*err);
  // The simple query protocol is the one that accepts several statements in one text.
  const std::string text(sql);
  if (PQsendQuery(conn_, text.c_str()) == 0)
    co_return Fail(ConnectionError("could not send statement"));
  if (auto f = co_await Flush(ctx); !f)
    co_return Fail(f.error());
  auto rows = co_await Collect(ctx);
  if (log_statements_) {
    detail::LogStatement(sql, std::chrono::steady_clock::now() - started,
                         rows ? rows->Affected() : 0, rows ? nullptr : &rows.error());
  }
  if (!rows)
    co_return Fail(rows.error());
  co_return Result<>{};
}

}  // namespace pg
