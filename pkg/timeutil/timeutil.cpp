/*
 * Converts between instants and their text as RFC 3339, HTTP and local dates, and finds the local
 * zone's name. RFC3339Nano only chooses an offset and leaves the writing to RFC3339At.
 * ParseRFC3339 reads wall clock, fraction and offset, then hands them to FromUnix, which checks
 * the range and cuts to the microsecond.
 */
#include "pkg/timeutil/timeutil.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace timeutil {

std::string RFC3339At(Time t, int64_t offset) {
  // Rounding down keeps nanos non-negative before 1970: half a second before the epoch is second
  // -1 plus 500000000, written 23:59:59.5.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = (t - secs).count();
  // The wall clock of the zone: the instant moved by its offset, read as UTC.
  const std::time_t tt = secs.time_since_epoch().count() + offset;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    // Stops at a non-zero digit, since nanos is not 0 here: .120000000 becomes .12.
    while (f.back() == '0')
      f.pop_back();
    out += f;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is taken off first so the division yields plain hours and minutes: -12600 gives
    // -03:30.
    const int64_t a = offset < 0 ? -offset : offset;
    char zone[48];
    std::snprintf(zone, sizeof zone, "%c%02lld:%02lld", offset < 0 ? '-' : '+',
                  static_cast<long long>(a / 3600), static_cast<long long>((a % 3600) / 60));
    out += zone;
  }
  return out;
}

std::string RFC3339Nano(Time t, bool utc) {
  if (utc)
    return RFC3339At(t, 0);
  const std::time_t tt = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  // The offset is looked up for this very instant, so it follows summer time.
  localtime_r(&tt, &tm);
  return RFC3339At(t, tm.tm_gmtoff);
}

std::optional<Time> ParseRFC3339(const std::string& text) {
  std::tm tm{};
  const char* p = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (p == nullptr)
    return std::nullopt;
  int64_t nanos = 0;
  if (*p == '.') {
    int digits = 0;
    for (++p; *p >= '0' && *p <= '9'; ++p) {
      // Digits past the ninth are read over but dropped.
      if (digits < 9) {
        nanos = nanos * 10 + (*p - '0');
        ++digits;
      }
    }
    // Scales a short fraction to nanoseconds: .5 is read as 5 and becomes 500000000.
    for (; digits < 9; ++digits)
      nanos *= 10;
  }
  int64_t offset = 0;
  if (*p == 'Z' || *p == 'z') {
    ++p;
  } else if (*p == '+' || *p == '-') {
    int h = 0, m = 0;
    if (std::sscanf(p + 1, "%2d:%2d", &h, &m) != 2)
      return std::nullopt;
    offset = (*p == '-' ? -1 : 1) * (int64_t{h} * 3600 + int64_t{m} * 60);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (*p != '\0')
    return std::nullopt;
  // Local time is ahead of UTC by the offset, so it is subtracted: 01:00+01:00 is 00:00Z.
  return FromUnix(static_cast<int64_t>(timegm(&tm)) - offset, nanos);
}

std::optional<Time> FromUnix(int64_t seconds, int64_t nanos) {
  // A Time counts nanoseconds in 64 bits: about 292 years either side of 1970.
  constexpr int64_t kLimit = INT64_MAX / 1000000000LL - 1;
  // The limit stops one second short of the largest whole second, leaving room to add a fraction
  // without overflow.
  if (seconds > kLimit || seconds < -kLimit)
    return std::nullopt;
  return ToMicros(Time(std::chrono::nanoseconds(seconds * 1000000000LL + nanos)));
}

std::string LocalZoneName() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0')
    return tz[0] == ':' ? tz + 1 : tz;
  char target[512];
  // readlink writes no terminator, so the length n bounds the string; it fails when the path is
  // not a symbolic link, and UTC is returned.
  const ssize_t n = readlink("/etc/localtime", target, sizeof target - 1);
  if (n > 0) {
    const std::string path(target, static_cast<size_t>(n));
    const size_t at = path.find("zoneinfo/");
    if (at != std::string::npos)
      return path.substr(at + 9);
  }
  return "UTC";
}

std::string LocalDate(Time t) {
  const std::time_t tt = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool ParseHttpDate(const std::string& text, std::chrono::system_clock::time_point& out) {
  std::tm tm{};
  // The whole text must match; on failure out is left untouched.
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0')
    return false;
  // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
  const std::time_t t = timegm(&tm);
  constexpr std::time_t kLimit = 9'000'000'000;
  if (t < -kLimit || t > kLimit)
    return false;
  out = std::chrono::system_clock::from_time_t(t);
  return true;
}

}  // namespace timeutil
