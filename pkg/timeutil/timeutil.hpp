#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace timeutil {

// An instant. Every Time the service makes (Now, a parsed text, a read row) is held to the
// microsecond, the precision the database keeps: a time answered when a record is made is the
// time every later read of the record shows.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// t to the microsecond at or before it.
inline Time ToMicros(Time t) {
  return std::chrono::floor<std::chrono::microseconds>(t);
}

inline Time Now() {
  return ToMicros(std::chrono::system_clock::now());
}

// RFC 3339 with up to nine fraction digits (trailing zeros dropped, none when zero): in UTC with
// "Z", or in the process's local zone with its offset ("Z" when that is UTC).
std::string RFC3339Nano(Time t, bool utc);
// The same with the given offset (seconds east of UTC; "Z" for 0).
std::string RFC3339At(Time t, int64_t offset);
// Parses RFC 3339 text (fraction and offset optional parts as written by RFC3339Nano), to the
// microsecond. None for a time outside what a Time holds (years 1678 to 2262).
std::optional<Time> ParseRFC3339(const std::string& text);
// The instant seconds (and nanos) after 1970-01-01 UTC, to the microsecond; none outside what a
// Time holds.
std::optional<Time> FromUnix(int64_t seconds, int64_t nanos = 0);
// The name of the process's local time zone ("Africa/Lagos"): TZ when set, else the zone that
// /etc/localtime names, else "UTC".
std::string LocalZoneName();
// Day, month and year in the process's local zone as "YYYY-MM-DD".
std::string LocalDate(Time t);
// "Mon, 02 Jan 2006 15:04:05 GMT" as HTTP headers write a time.
std::string HttpDate(std::chrono::system_clock::time_point t);
// Parses an HTTP date (the IMF form); none when it does not parse.
bool ParseHttpDate(const std::string& text, std::chrono::system_clock::time_point& out);

}  // namespace timeutil
