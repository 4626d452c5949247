#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "pkg/context/context.hpp"
#include "pkg/logger/format.hpp"

namespace logger {

using Level = int;
inline constexpr Level kDebug = 0;
inline constexpr Level kInfo = 1;
inline constexpr Level kWarn = 2;
inline constexpr Level kError = 3;
inline constexpr Level kFatal = 4;

inline constexpr const char* kLevelNames[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

// Alternating keys and values; a key must be a JSON string, other keys are skipped.
using Pairs = std::vector<boost::json::value>;

// Writes one JSON object per line: timestamp (UTC, whole seconds), level, message and, when
// pairs gave entries, data. One lock is held per line, so lines never interleave.
//
// A line is written as it is made, except a gathered one (the request log's: one write(2) per
// request was most of the log's cost): it waits with the others in memory until the flush handed
// to its scheduler runs, after the I/O thread's current turn, and they go out in one write. Lines
// keep their order: any line written at once writes what has gathered before it. The flush also
// runs when the scheduler drops it unrun (an I/O context stopped), and Flush and the destructor
// write what is left.
class Logger {
 public:
  // Runs the given flush later (asio::post to the I/O context), or destroys it unrun.
  using FlushScheduler = std::function<void(std::function<void()>)>;

  Logger(Level level, std::FILE* output) : level_(level), output_(output) {}
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes what has gathered.
  void Flush();
  // An INFO line for the request ctx serves, gathered; schedule takes the flush.
  template <class... A>
  void GatherInfof(const FlushScheduler& schedule, const context::Context& ctx, std::string_view f,
                   const A&... a) {
    Log(kInfo, ctx.RequestID(), Sprintf(f, a...), {}, &schedule);
  }

  void Debug(std::string_view msg, const Pairs& pairs = {}) { Log(kDebug, msg, pairs); }
  void Info(std::string_view msg, const Pairs& pairs = {}) { Log(kInfo, msg, pairs); }
  void Warn(std::string_view msg, const Pairs& pairs = {}) { Log(kWarn, msg, pairs); }
  void Error(std::string_view msg, const Pairs& pairs = {}) { Log(kError, msg, pairs); }
  [[noreturn]] void Fatal(std::string_view msg, const Pairs& pairs = {});

  template <class... A>
  void Debugf(std::string_view f, const A&... a) {
    if (level_ <= kDebug)
      Log(kDebug, Sprintf(f, a...), {});
  }
  template <class... A>
  void Infof(std::string_view f, const A&... a) {
    Log(kInfo, Sprintf(f, a...), {});
  }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) {
    Log(kWarn, Sprintf(f, a...), {});
  }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) {
    Log(kError, Sprintf(f, a...), {});
  }
  // The same lines for the request ctx serves: each carries its "request_id".
  template <class... A>
  void Debugf(const context::Context& ctx, std::string_view f, const A&... a) {
    if (level_ <= kDebug)
      log(kDebug, ctx.RequestID(), Sprintf(f, a...), {});
  }
  template <class... A>
  void Infof(const context::Context& ctx, std::string_view f, const A&... a) {
    Log(kInfo, ctx.RequestID(), Sprintf(f, a...), {});
  }
  template <class... A>
  void Warnf(const context::Context& ctx, std::string_view f, const A&... a) {
    Log(kWarn, ctx.RequestID(), Sprintf(f, a...), {});
  }
  template <class... A>
  void Errorf(const context::Context& ctx, std::string_view f, const A&... a) {
    Log(kError, ctx.RequestID(), Sprintf(f, a...), {});
  }
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view f, const A&... a) {
    Fatal(Sprintf(f, a...));
  }

  void Log(Level level, std::string_view msg, const Pairs& pairs) { Log(level, {}, msg, pairs); }
  // requestId: left out of the line when empty. With gather, an INFO or DEBUG line waits for
  // the flush that gather takes; others are written at once.
  void Log(Level level, std::string_view request_id, std::string_view msg, const Pairs& pairs,
           const FlushScheduler* gather = nullptr);

 private:
  // The gathered bytes go out in one write; the caller holds mu_.
  void WriteGatheredLocked();

  // Above this many gathered bytes the lines are written without waiting for the flush.
  static constexpr size_t kMaxGathered = 64 << 10;

  std::mutex mu_;
  Level level_;
  std::FILE* output_;
  std::string gathered_;        // whole lines not yet written
  bool flush_pending_ = false;  // a flush was handed to a scheduler and has not run yet
  // What a pending flush holds: it writes through this logger only while the logger lives.
  std::shared_ptr<Logger*> alive_ = std::make_shared<Logger*>(this);
};

// The current UTC time as RFC 3339 to the whole second: 2024-05-01T08:30:00Z.
std::string UtcTimestamp();

}  // namespace logger
