#include "pkg/http/request_id.hpp"

#include <sys/random.h>

#include <cstdint>

namespace http {
namespace {

// splitmix64: a cheap, well-mixed sequence; a kernel random call per request would cost a
// system call on the hot path for no gain in uniqueness.
uint64_t Mix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t Seed() {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed))
    seed = reinterpret_cast<uintptr_t>(&seed);
  return seed;
}

}  // namespace

std::string NewRequestID() {
  thread_local uint64_t state = Seed();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(32, '0');
  for (int half = 0; half < 2; ++half) {
    uint64_t v = Mix(state);
    for (int i = 0; i < 16; ++i, v >>= 4)
      id[half * 16 + i] = kHex[v & 15];
  }
  return id;
}

std::string RequestIDFor(const Headers& headers) {
  const auto given = headers.Get("X-Request-ID");
  if (given && IsVisibleToken(*given, 64))
    return std::string(*given);
  return NewRequestID();
}

bool IsVisibleToken(std::string_view value, size_t max_size) {
  if (value.empty() || value.size() > max_size)
    return false;
  for (const char ch : value) {
    if (ch < 0x21 || ch > 0x7e)
      return false;
  }
  return true;
}

}  // namespace http
