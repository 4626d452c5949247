/*
 * Turns a nanosecond count into short text, choosing the unit by magnitude and leaving the
 * fraction to Decimal.
 */
#include "pkg/logger/duration.hpp"

#include <cstdint>

namespace logger {
namespace {

// "<whole>.<fraction>" of v in units of 10^digits, trailing zeros of the fraction dropped.
std::string Decimal(uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i)
    scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0)
    return out;
  std::string f = std::to_string(frac);
  // Restores the leading zeros that to_string loses: 1050 with 3 digits has fraction 50, padded to
  // 050 and trimmed to 05, giving 1.05.
  f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
  while (f.back() == '0')
    f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0)
    return "0s";
  const bool negative = n < 0;
  // Negating after the cast to unsigned also works for the smallest int64_t, which has no positive
  // counterpart.
  const uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = Decimal(u, 3) + "\xC2\xB5s";
  } else if (u < 1000000000) {
    out = Decimal(u, 6) + "ms";
  } else {
    const uint64_t hours = u / 3600000000000ULL;
    const uint64_t minutes = (u / 60000000000ULL) % 60;
    const uint64_t sec_nanos = u % 60000000000ULL;
    if (hours > 0)
      out += std::to_string(hours) + "h";
    // Minutes follow hours even when zero, so 3600 seconds give 1h0m0s.
    if (hours > 0 || minutes > 0)
      out += std::to_string(minutes) + "m";
    out += Decimal(sec_nanos, 9) + "s";
  }
  return negative ? "-" + out : out;
}

}  // namespace logger
