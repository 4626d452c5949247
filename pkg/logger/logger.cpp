#include "pkg/logger/logger.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include <unistd.h>

#include "pkg/json/writer.hpp"

namespace logger {

// The text changes once a second: each thread formats its second once.
std::string UtcTimestamp() {
  thread_local std::time_t formatted_second = -1;
  thread_local std::string formatted;
  const std::time_t now = std::time(nullptr);
  if (now != formatted_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    formatted = buf;
    formatted_second = now;
  }
  return formatted;
}

namespace {

// Writes all of text to the file, past short writes and interrupted calls.
void WriteAll(std::FILE* output, std::string_view text) {
  std::fflush(output);  // nothing it buffered may come after these lines
  const int fd = ::fileno(output);
  if (fd < 0) {
    std::fwrite(text.data(), 1, text.size(), output);
    std::fflush(output);
    return;
  }
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      std::fprintf(stderr, "Logger error: write: %s\n", std::strerror(errno));
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Logger::~Logger() {
  alive_.reset();
  Flush();
}

void Logger::Flush() {
  std::lock_guard lock(mu_);
  WriteGatheredLocked();
}

void Logger::WriteGatheredLocked() {
  flush_pending_ = false;
  if (gathered_.empty())
    return;
  WriteAll(output_, gathered_);
  gathered_.clear();
}

namespace {

// Writes what a logger gathered when the last copy of the scheduled flush goes: run, or dropped
// unrun by a stopped I/O context. Either way its lines are written and the next gathered line
// schedules a flush again.
class PendingFlush {
 public:
  explicit PendingFlush(std::weak_ptr<Logger*> logger) : logger_(std::move(logger)) {}
  PendingFlush(const PendingFlush&) = delete;
  PendingFlush& operator=(const PendingFlush&) = delete;
  ~PendingFlush() {
    if (auto logger = logger_.lock())
      (*logger)->Flush();
  }

 private:
  std::weak_ptr<Logger*> logger_;
};

}  // namespace

void Logger::Log(Level level, std::string_view request_id, std::string_view msg, const Pairs& pairs,
                 const FlushScheduler* gather) {
  if (level < level_)
    return;
  const std::string timestamp = UtcTimestamp();

  // Later keys win; std::map keeps the keys in byte order.
  std::map<std::string, const boost::json::value*> data;
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (!pairs[i].is_string())
      continue;
    data[std::string(pairs[i].get_string())] = &pairs[i + 1];
  }

  json::Writer w;
  w.BeginObject();
  w.Key("timestamp").String(timestamp);
  w.Key("level").String(kLevelNames[level]);
  w.Key("message").String(msg);
  if (!request_id.empty())
    w.Key("request_id").String(request_id);
  Result<> written;
  if (!data.empty()) {
    w.Key("data").BeginObject();
    for (const auto& [key, value] : data) {
      w.Key(key);
      written = json::WriteValue(w, *value);
      if (!written)
        break;
    }
    w.EndObject();
  }
  w.EndObject();

  {
    std::lock_guard lock(mu_);
    if (!written) {
      std::fprintf(stderr, "Logger error: %s\n", written.error().Text().c_str());
      return;
    }
    gathered_ += w.Take();
    gathered_ += '\n';
    // A line that may precede a crash or an exit is not left waiting.
    if (gather == nullptr || level >= kWarn || gathered_.size() >= kMaxGathered) {
      WriteGatheredLocked();
      return;
    }
    if (flush_pending_)
      return;
    flush_pending_ = true;
  }
  // Outside the lock: a scheduler that drops the flush at once runs it here.
  auto pending = std::make_shared<PendingFlush>(alive_);
  (*gather)([pending]() mutable { pending.reset(); });
}

void Logger::Fatal(std::string_view msg, const Pairs& pairs) {
  Log(kFatal, msg, pairs);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace logger
