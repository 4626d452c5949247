#include "pkg/logger/logger.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>

#include "pkg/json/writer.hpp"

namespace logger {

std::string UtcTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void Logger::Log(Level level, std::string_view request_id, std::string_view msg,
                 const Pairs& pairs) {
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

  std::lock_guard lock(mu_);
  if (!written) {
    std::fprintf(stderr, "Logger error: %s\n", written.error().Text().c_str());
    return;
  }
  std::string line = w.Take();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), output_);
  std::fflush(output_);
}

void Logger::Fatal(std::string_view msg, const Pairs& pairs) {
  Log(kFatal, msg, pairs);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace logger
