#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "pkg/context/context.hpp"
#include "pkg/context/task.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/metrics/metrics.hpp"
#include "pkg/pg/conn.hpp"
#include "pkg/pg/rows.hpp"

namespace pg {

// What the pipelines of one pool have sent. Owned jointly: a pipeline may finish its last
// statements after its pool is gone.
struct PipelineCounters {
  metrics::Counter statements;  // executions sent
  metrics::Counter syncs;       // sync points sent; the statements share them out
};

// One connection shared by the single statements of many callers in libpq's pipeline mode: the
// statements submitted in one turn of its strand go out together under one sync, and the results
// come back in order to the callers that wait for them. A statement that fails aborts the others
// of its sync group; they run again, each alone, so the failure of one fails only that one. Only
// statements their callers declared reads (Executor::Read: they change nothing and take no locks)
// are sent here, so a cancelled or interrupted one may safely run again.
class Pipeline : public std::enable_shared_from_this<Pipeline> {
 public:
  // The failure of statements that were queued behind one the server would not stop: the
  // connection was given up before they ran, so they may run again elsewhere.
  static const errors::Error kErrDropped;

  using Connector = std::function<Task<Result<std::unique_ptr<Conn>>>()>;

  // Connects on first use through connect (which applies the session settings).
  Pipeline(const boost::asio::any_io_executor& ex, Connector connect, bool log_statements,
           std::shared_ptr<PipelineCounters> counters);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // The entry made for the statement owns a copy of its text and parameters.
  Task<Result<Rows>> Query(const context::Context& ctx, std::string_view sql, const Params& params);

  // Statements sent or waiting to be sent, for choosing the least busy pipeline.
  size_t Load() const { return load_.load(std::memory_order_relaxed); }
  // The connection failed: what was queued on it has failed, and it takes no more statements.
  bool Broken() const { return broken_.load(std::memory_order_acquire); }
  // Ends the connection; statements still queued fail.
  void Close();

 private:
  struct Entry;
  enum class State : uint8_t { kIdle, kConnecting, kReady };

  void Submit(std::unique_ptr<Entry> e);
  void ScheduleSend();
  void SendReady();
  bool Send(Entry& e);
  bool Sync();
  void DrainResults();
  void Finish(std::unique_ptr<Entry> e);
  void Complete(Entry& e, Result<Rows> result);
  void Break(const errors::Error& err);
  void ArmWatchdog();
  void OnWatchdog();
  static Task<void> Open(std::shared_ptr<Pipeline> self);
  static Task<void> ReadLoop(std::shared_ptr<Pipeline> self);
  static Task<void> FlushLoop(std::shared_ptr<Pipeline> self);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  Connector connect_;
  bool log_statements_;
  std::shared_ptr<PipelineCounters> counters_;
  boost::asio::steady_timer watchdog_;
  std::unique_ptr<Conn> conn_;
  State state_ = State::kIdle;
  bool flushing_ = false;
  bool watching_ = false;
  bool send_scheduled_ = false;                 // a SendReady is posted and has not run
  size_t syncs_owed_ = 0;                       // syncs sent whose result has not come back
  std::deque<std::unique_ptr<Entry>> waiting_;  // before the connection is ready
  std::deque<std::unique_ptr<Entry>> ready_;    // connected, to be sent at the end of the turn
  std::deque<std::unique_ptr<Entry>> sent_;     // in order, each until its results have come
  // Looked up by the caller's text without copying it.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // SQL text -> statement name
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> prepared_;
  uint64_t statements_ = 0;  // names given so far
  std::atomic<size_t> load_{0};
  std::atomic<bool> broken_{false};
};

}  // namespace pg
