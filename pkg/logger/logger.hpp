#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "pkg/context/context.hpp"
#include "pkg/logger/format.hpp"

namespace logger {

using Level = int;
inline constexpr Level DEBUG = 0;
inline constexpr Level INFO = 1;
inline constexpr Level WARN = 2;
inline constexpr Level ERROR = 3;
inline constexpr Level FATAL = 4;

inline constexpr const char* levelNames[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

// Alternating keys and values; a key must be a JSON string, other keys are skipped.
using Pairs = std::vector<boost::json::value>;

// Writes one JSON object per line: timestamp (UTC, whole seconds), level, message and, when
// pairs gave entries, data. One lock is held per line, so lines never interleave.
class Logger {
 public:
  Logger(Level level, std::FILE* output) : level_(level), output_(output) {}

  void Debug(std::string_view msg, const Pairs& pairs = {}) { log(DEBUG, msg, pairs); }
  void Info(std::string_view msg, const Pairs& pairs = {}) { log(INFO, msg, pairs); }
  void Warn(std::string_view msg, const Pairs& pairs = {}) { log(WARN, msg, pairs); }
  void Error(std::string_view msg, const Pairs& pairs = {}) { log(ERROR, msg, pairs); }
  [[noreturn]] void Fatal(std::string_view msg, const Pairs& pairs = {});

  template <class... A>
  void Debugf(std::string_view f, const A&... a) {
    if (level_ <= DEBUG)
      log(DEBUG, Sprintf(f, a...), {});
  }
  template <class... A>
  void Infof(std::string_view f, const A&... a) {
    log(INFO, Sprintf(f, a...), {});
  }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) {
    log(WARN, Sprintf(f, a...), {});
  }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) {
    log(ERROR, Sprintf(f, a...), {});
  }
  // The same lines for the request ctx serves: each carries its "request_id".
  template <class... A>
  void Debugf(const context::Context& ctx, std::string_view f, const A&... a) {
    if (level_ <= DEBUG)
      log(DEBUG, ctx.RequestID(), Sprintf(f, a...), {});
  }
  template <class... A>
  void Infof(const context::Context& ctx, std::string_view f, const A&... a) {
    log(INFO, ctx.RequestID(), Sprintf(f, a...), {});
  }
  template <class... A>
  void Warnf(const context::Context& ctx, std::string_view f, const A&... a) {
    log(WARN, ctx.RequestID(), Sprintf(f, a...), {});
  }
  template <class... A>
  void Errorf(const context::Context& ctx, std::string_view f, const A&... a) {
    log(ERROR, ctx.RequestID(), Sprintf(f, a...), {});
  }
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view f, const A&... a) {
    Fatal(Sprintf(f, a...));
  }

  void log(Level level, std::string_view msg, const Pairs& pairs) { log(level, {}, msg, pairs); }
  // requestId: left out of the line when empty.
  void log(Level level, std::string_view requestId, std::string_view msg, const Pairs& pairs);

 private:
  std::mutex mu_;
  Level level_;
  std::FILE* output_;
};

// The current UTC time as RFC 3339 to the whole second: 2024-05-01T08:30:00Z.
std::string UtcTimestamp();

}  // namespace logger
