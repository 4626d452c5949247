#include "pkg/pg/pipeline.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pg {
namespace asio = boost::asio;
using WaitType = asio::posix::stream_descriptor::wait_type;

namespace {

// The server ends the session after this error (terminated, shutting down, connection lost).
bool EndsTheSession(const PGresult* res) {
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const std::string_view code = state != nullptr ? state : "";
  return code.starts_with("08") || code.starts_with("57P0");
}

// How often statements waiting on a pipeline are checked against their callers' contexts.
constexpr auto kWatchInterval = std::chrono::milliseconds(200);
// How long a statement may run on after its cancel before its connection is given up: PostgreSQL
// answers a cancel only where the statement checks for one, and some loops seldom do.
constexpr auto kCancelGrace = std::chrono::seconds(1);
// SQLSTATE of a statement stopped by a cancel request.
constexpr std::string_view kQueryCanceled = "57014";
// SQLSTATE of an execution whose prepared statement does not exist: it was sent while an
// earlier Prepare of the same text was on its way, and that Prepare failed.
constexpr std::string_view kNoSuchStatement = "26000";

// The waiting caller, resumed on its own executor (never on a pipeline's strand).
class Resumer {
 public:
  virtual ~Resumer() = default;
  virtual void Resume(Result<Rows> result) = 0;
};

template <class Handler>
class ResumerOf final : public Resumer {
 public:
  explicit ResumerOf(Handler h) : handler_(std::move(h)) {}
  void Resume(Result<Rows> result) override {
    auto ex = asio::get_associated_executor(handler_);
    asio::post(ex, [h = std::move(handler_), r = std::move(result)]() mutable {
      std::move(h)(std::move(r));
    });
  }

 private:
  Handler handler_;
};

}  // namespace

struct Pipeline::Entry {
  Entry(const context::Context& ctx, std::string sql, Params params)
      : ctx(ctx), sql(std::move(sql)), params(std::move(params)) {}

  context::Context ctx;
  // Owned: a caller that stops waiting (its request was cancelled) may be gone before the
  // statement is sent or answered.
  std::string sql;
  Params params;
  std::unique_ptr<Resumer> handler;  // none once the caller has been answered
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  Rows last;
  std::optional<errors::Error> failure;
  bool prepares = false;  // this entry also sends the statement's Prepare
  // Sent by itself in a sync group of its own, parsed there (no named statement): it is run
  // again because another statement's failure aborted it, or because a Prepare it counted on
  // failed. Alone it can neither be aborted nor depend on another's Prepare again.
  bool alone = false;
  int results = 0;       // results seen so far
  int commands = 0;      // results its commands give: the execution's, and its Prepare's
  bool aborted = false;  // an earlier statement of its sync group failed: it never ran
  bool prepare_failed = false;
  bool cancel_sent = false;  // a cancel request went out while this entry ran
  std::chrono::steady_clock::time_point cancel_sent_at{};
  bool retried = false;
};

const errors::Error Pipeline::kErrDropped =
    errors::New("connection dropped behind a statement that outlived its cancel");

Pipeline::Pipeline(const asio::any_io_executor& ex, Connector connect, bool log_statements,
                   std::shared_ptr<PipelineCounters> counters)
    : strand_(asio::make_strand(ex)),
      connect_(std::move(connect)),
      log_statements_(log_statements),
      counters_(std::move(counters)),
      watchdog_(strand_) {}

Pipeline::~Pipeline() = default;

Task<Result<Rows>> Pipeline::Query(const context::Context& ctx, std::string_view sql,
                                   const Params& params) {
  if (auto err = ctx.Err())
    co_return Fail(*err);
  auto* entry = new Entry(ctx, std::string(sql), params);
  auto self = shared_from_this();
  auto initiate = [self, entry](auto handler) {
    entry->handler = std::make_unique<ResumerOf<decltype(handler)>>(std::move(handler));
    asio::post(self->strand_, [self, entry] { self->Submit(std::unique_ptr<Entry>(entry)); });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Rows>)>(
      initiate, asio::use_awaitable);
}

void Pipeline::Close() {
  auto self = shared_from_this();
  asio::post(strand_, [self] { self->Break(Unavailable("database pool closed")); });
}

void Pipeline::Submit(std::unique_ptr<Entry> e) {
  load_.fetch_add(1, std::memory_order_relaxed);
  if (Broken()) {
    Complete(*e, Fail(Unavailable("connection to the database was lost")));
    load_.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  ArmWatchdog();
  if (state_ != State::kReady) {
    waiting_.push_back(std::move(e));
    if (state_ == State::kIdle) {
      state_ = State::kConnecting;
      asio::co_spawn(strand_, Open(shared_from_this()), asio::detached);
    }
    return;
  }
  ready_.push_back(std::move(e));
  ScheduleSend();
}

// The statements submitted in this turn of the strand go out together after it: libpq 15 writes
// to the socket at every sync, so one sync per statement cost one send(2) per statement.
void Pipeline::ScheduleSend() {
  if (send_scheduled_)
    return;
  send_scheduled_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->send_scheduled_ = false;
    self->SendReady();
  });
}

// Sends every ready statement, all under one sync (an entry run alone under a sync of its own).
// The statements of one sync group run in one implicit transaction: one that fails aborts those
// after it in the group, and Finish runs each of those again alone, so every caller gets the
// result its statement gives by itself.
void Pipeline::SendReady() {
  if (Broken() || state_ != State::kReady)
    return;  // Break failed them all; Open sends them once connected
  bool group_open = false;
  while (!ready_.empty()) {
    auto e = std::move(ready_.front());
    ready_.pop_front();
    if (!e->handler) {  // its caller gave up before it was sent
      load_.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    Entry& sent = *e;
    sent_.push_back(std::move(e));
    if (sent.alone && group_open) {
      if (!Sync())
        return Break(conn_->ConnectionError("could not send statement"));
      group_open = false;
    }
    if (!Send(sent))
      return Break(conn_->ConnectionError("could not send statement"));
    group_open = true;
    if (sent.alone) {
      if (!Sync())
        return Break(conn_->ConnectionError("could not send statement"));
      group_open = false;
    }
  }
  if (group_open && !Sync())
    return Break(conn_->ConnectionError("could not send statement"));
  // libpq sends what the socket takes at once; the rest waits for it to become writable.
  const int left = PQflush(conn_->conn_);
  if (left < 0)
    return Break(conn_->ConnectionError("could not send data to server"));
  if (left > 0 && !flushing_) {
    flushing_ = true;
    asio::co_spawn(strand_, FlushLoop(shared_from_this()), asio::detached);
  }
}

bool Pipeline::Sync() {
  if (PQpipelineSync(conn_->conn_) == 0)
    return false;
  ++syncs_owed_;
  counters_->syncs.Inc();
  return true;
}

// Queues the statement's commands, without a sync. Prepares the statement the first time its text
// is seen on this connection.
bool Pipeline::Send(Entry& e) {
  PGconn* pq = conn_->conn_;
  std::vector<const char*> values;
  values.reserve(e.params.size());
  for (const auto& p : e.params)
    values.push_back(p ? p->c_str() : nullptr);
  if (e.alone) {
    e.commands = 1;
    if (PQsendQueryParams(pq, e.sql.c_str(), static_cast<int>(values.size()), nullptr,
                          values.data(), nullptr, nullptr, 0) == 0) {
      return false;
    }
    counters_->statements.Inc();
    return true;
  }
  auto it = prepared_.find(e.sql);
  if (it == prepared_.end()) {
    std::string name = "q" + std::to_string(++statements_);
    if (PQsendPrepare(pq, name.c_str(), e.sql.c_str(), static_cast<int>(e.params.size()),
                      nullptr) == 0) {
      return false;
    }
    e.prepares = true;
    it = prepared_.emplace(e.sql, std::move(name)).first;
  }
  e.commands = e.prepares ? 2 : 1;
  if (PQsendQueryPrepared(pq, it->second.c_str(), static_cast<int>(values.size()), values.data(),
                          nullptr, nullptr, 0) == 0) {
    return false;
  }
  counters_->statements.Inc();
  return true;
}

Task<void> Pipeline::Open(std::shared_ptr<Pipeline> self) {
  auto conn = co_await self->connect_();
  if (!conn) {
    // Nothing was sent: the waiting statements fail with the connection's error, and the next
    // statement tries to connect again.
    self->state_ = State::kIdle;
    auto waiting = std::move(self->waiting_);
    for (auto& e : waiting) {
      self->Complete(*e, Fail(conn.error()));
      self->load_.fetch_sub(1, std::memory_order_relaxed);
    }
    co_return;
  }
  self->conn_ = std::move(*conn);
  if (PQenterPipelineMode(self->conn_->conn_) == 0) {
    self->Break(self->conn_->ConnectionError("cannot enter pipeline mode"));
    co_return;
  }
  self->state_ = State::kReady;
  asio::co_spawn(self->strand_, ReadLoop(self), asio::detached);
  for (auto& e : self->waiting_)
    self->ready_.push_back(std::move(e));
  self->waiting_.clear();
  self->SendReady();
}

Task<void> Pipeline::ReadLoop(std::shared_ptr<Pipeline> self) {
  while (!self->Broken()) {
    // A reply already there needs no trip through the reactor (the watchdog drains anything
    // missed).
    boost::system::error_code ec;
    if (!self->conn_->Ready(WaitType::wait_read)) {
      co_await self->conn_->sock_.async_wait(WaitType::wait_read,
                                             asio::redirect_error(asio::use_awaitable, ec));
    }
    if (self->Broken())
      co_return;
    if (ec) {
      self->Break(Unavailable("wait on database socket: " + ec.message()));
      co_return;
    }
    if (PQconsumeInput(self->conn_->conn_) == 0) {
      // What arrived before the end (the server's own reason, say) still goes to its statement.
      const auto err = self->conn_->ConnectionError("could not receive data");
      self->DrainResults();
      self->Break(err);
      co_return;
    }
    self->DrainResults();
  }
}

Task<void> Pipeline::FlushLoop(std::shared_ptr<Pipeline> self) {
  while (!self->Broken()) {
    boost::system::error_code ec;
    if (!self->conn_->Ready(WaitType::wait_write)) {
      co_await self->conn_->sock_.async_wait(WaitType::wait_write,
                                             asio::redirect_error(asio::use_awaitable, ec));
    }
    if (self->Broken())
      break;
    const int left = ec ? -1 : PQflush(self->conn_->conn_);
    if (left < 0) {
      self->Break(self->conn_->ConnectionError("could not send data to server"));
      break;
    }
    if (left == 0)
      break;
  }
  self->flushing_ = false;
}

// Hands out every result that has arrived. Each command gives one result (then a separator);
// a statement is answered once its commands have all given theirs, without waiting for the sync
// that ends its group.
void Pipeline::DrainResults() {
  PGconn* pq = conn_->conn_;
  int separators = 0;
  bool session_ends = false;
  while ((!sent_.empty() || syncs_owed_ > 0) && !Broken()) {
    if (PQisBusy(pq))
      return;
    PGresult* res = PQgetResult(pq);
    if (res == nullptr) {
      // Ends one command's results; more than a few in a row means nothing else is ready.
      if (++separators > 2)
        return;
      continue;
    }
    separators = 0;
    const ExecStatusType status = PQresultStatus(res);
    if (status == PGRES_PIPELINE_SYNC) {
      PQclear(res);
      if (syncs_owed_ > 0)
        --syncs_owed_;
      continue;
    }
    if (sent_.empty()) {
      PQclear(res);
      Break(errors::New("the database answered a statement that was not sent"));
      return;
    }
    Entry& e = *sent_.front();
    if (++e.results == 1 && e.prepares && status != PGRES_COMMAND_OK)
      e.prepare_failed = true;
    switch (status) {
      case PGRES_PIPELINE_ABORTED:
        PQclear(res);
        if (!e.failure) {
          e.failure = errors::New("statement not run: the statement before it failed");
          e.aborted = true;
        }
        break;
      case PGRES_FATAL_ERROR:
      case PGRES_NONFATAL_ERROR:
      case PGRES_BAD_RESPONSE:
        if (!e.failure)
          e.failure = ResultError(res);
        session_ends = session_ends || EndsTheSession(res);
        PQclear(res);
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        PQclear(res);
        Break(errors::New("COPY is not supported"));
        return;
      default:
        e.last = Rows(res);  // a Prepare's empty result comes before the statement's own
    }
    if (e.results >= e.commands) {
      auto done = std::move(sent_.front());
      sent_.pop_front();
      Finish(std::move(done));
    }
    // A statement is answered before its group's sync: when the server has ended the session,
    // nothing more may be sent here, though the socket may not show it closed yet.
    if (session_ends)
      return Break(conn_->ConnectionError("the server ended the session"));
  }
}

void Pipeline::Finish(std::unique_ptr<Entry> e) {
  if (e->prepare_failed) {
    // The next use prepares again (under a new name: statements sent meanwhile may have
    // prepared it already).
    prepared_.erase(e->sql);
  }
  // A cancel meant for a statement that had just ended can stop the next one; a statement that
  // counted on another's failed Prepare, or that an earlier statement of its sync group aborted,
  // never ran. Each runs again, as it changed nothing: the last two alone, where nothing else
  // can stop them.
  const std::optional<errors::Error>& failure = e->failure;
  const bool canceled_by_mistake = failure && failure->Code() == kQueryCanceled && !e->cancel_sent;
  const bool lost_its_prepare = failure && failure->Code() == kNoSuchStatement && !e->prepares;
  const bool run_alone = (e->aborted || lost_its_prepare) && !e->alone;
  if ((run_alone || (canceled_by_mistake && !e->retried)) && e->handler && !e->ctx.Done()) {
    e->retried = e->retried || canceled_by_mistake;
    e->alone = e->alone || run_alone;
    e->failure.reset();
    e->aborted = false;
    e->last = Rows();
    e->prepares = false;
    e->prepare_failed = false;
    e->results = 0;
    e->cancel_sent = false;
    ready_.push_back(std::move(e));
    ScheduleSend();
    return;
  }
  load_.fetch_sub(1, std::memory_order_relaxed);
  if (!e->handler)
    return;  // its caller stopped waiting
  if (log_statements_) {
    detail::LogStatement(e->sql, std::chrono::steady_clock::now() - e->started,
                         failure ? 0 : e->last.Affected(), failure ? &*failure : nullptr);
  }
  if (failure) {
    Complete(*e, Fail(*failure));
  } else {
    Complete(*e, std::move(e->last));
  }
}

void Pipeline::Complete(Entry& e, Result<Rows> result) {
  if (!e.handler)
    return;
  auto handler = std::move(e.handler);
  handler->Resume(std::move(result));
}

void Pipeline::Break(const errors::Error& err) {
  if (broken_.exchange(true, std::memory_order_acq_rel))
    return;
  for (auto* queue : {&sent_, &ready_, &waiting_}) {
    auto entries = std::move(*queue);
    queue->clear();
    for (auto& e : entries) {
      const std::optional<errors::Error>& failure = e->failure;
      Complete(*e, Fail(failure ? *failure : err));
      load_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  watchdog_.cancel();
  if (conn_) {
    conn_->MarkBroken();
    boost::system::error_code ignored;
    conn_->sock_.cancel(ignored);
  }
}

void Pipeline::ArmWatchdog() {
  if (watching_)
    return;
  watching_ = true;
  watchdog_.expires_after(kWatchInterval);
  auto self = shared_from_this();
  watchdog_.async_wait([self](boost::system::error_code ec) {
    self->watching_ = false;
    if (!ec && !self->Broken())
      self->OnWatchdog();
  });
}

// Callers whose request ended stop waiting at once; the statement running for one of them is
// cancelled on the server, so it does not hold up the statements queued behind it.
void Pipeline::OnWatchdog() {
  if (sent_.empty() && ready_.empty() && waiting_.empty())
    return;
  for (auto* queue : {&sent_, &ready_, &waiting_}) {
    for (auto& e : *queue) {
      if (!e->handler)
        continue;
      if (auto err = e->ctx.Err())  // its request has ended
        Complete(*e, Fail(std::move(*err)));
    }
  }
  if (state_ == State::kReady && !sent_.empty()) {
    if (flushing_ && PQflush(conn_->conn_) < 0) {
      Break(conn_->ConnectionError("could not send data to server"));
      return;
    }
    if (PQconsumeInput(conn_->conn_) == 0) {
      Break(conn_->ConnectionError("could not receive data"));
      return;
    }
    DrainResults();
    if (!sent_.empty() && !sent_.front()->handler) {
      Entry& front = *sent_.front();
      const auto now = std::chrono::steady_clock::now();
      if (!front.cancel_sent) {
        front.cancel_sent = true;
        front.cancel_sent_at = now;
        detail::CancelInBackground(conn_->conn_);
      } else if (now - front.cancel_sent_at > kCancelGrace) {
        // Every statement behind it would wait as long: the connection is given up (a new one
        // takes its place) and they fail with kErrDropped, which their callers may run again.
        Break(kErrDropped);
        return;
      }
    }
  }
  ArmWatchdog();
}

}  // namespace pg
