#include "pkg/timeutil/zone.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace timeutil {
namespace {

// A big-endian signed integer of n bytes (4 or 8).
int64_t BigEndian(std::string_view b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i)
    v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  if (n == 4)
    return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

// The counts of a TZif header at `at`.
struct Counts {
  size_t isut, isstd, leap, time, type, chars;
};

std::optional<Counts> Header(std::string_view b, size_t at) {
  constexpr size_t kHeader = 44;
  if (b.size() < at + kHeader || b.substr(at, 4) != "TZif")
    return std::nullopt;
  size_t c[6];
  for (size_t i = 0; i < 6; ++i)
    c[i] = static_cast<size_t>(static_cast<uint32_t>(BigEndian(b, at + 20 + i * 4, 4)));
  return Counts{c[0], c[1], c[2], c[3], c[4], c[5]};
}

// The bytes of a data block after its header.
size_t BlockSize(const Counts& c, size_t time_bytes) {
  return c.time * time_bytes + c.time + c.type * 6 + c.chars + c.leap * (time_bytes + 4) + c.isstd +
         c.isut;
}

// A zone name names a file under the zoneinfo folder and nothing else.
bool IsZoneName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.find("..") != name.npos)
    return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '_' || c == '-' || c == '+';
  });
}

}  // namespace

std::optional<Zone> Zone::FromTZif(std::string_view b) {
  auto first = Header(b, 0);
  if (!first)
    return std::nullopt;
  // A version 2 file repeats the data with 64-bit times after the first block: those are read.
  size_t at = 44;
  size_t time_bytes = 4;
  Counts c = *first;
  if (b[4] >= '2') {
    at += BlockSize(c, 4);
    auto second = Header(b, at);
    if (!second)
      return std::nullopt;
    c = *second;
    at += 44;
    time_bytes = 8;
  }
  if (c.type == 0 || b.size() < at + BlockSize(c, time_bytes))
    return std::nullopt;
  const size_t indices = at + c.time * time_bytes, types = indices + c.time;
  auto offset_of = [&](size_t type) -> std::optional<int32_t> {
    if (type >= c.type)
      return std::nullopt;
    return static_cast<int32_t>(BigEndian(b, types + type * 6, 4));
  };
  Zone zone;
  // Before the first change the zone keeps its first type's offset.
  zone.offsets_.push_back(*offset_of(0));
  for (size_t i = 0; i < c.time; ++i) {
    const auto offset = offset_of(static_cast<unsigned char>(b[indices + i]));
    if (!offset)
      return std::nullopt;
    zone.changes_.push_back(BigEndian(b, at + i * time_bytes, time_bytes));
    zone.offsets_.push_back(*offset);
  }
  if (!std::ranges::is_sorted(zone.changes_))
    return std::nullopt;
  return zone;
}

std::optional<Zone> Zone::Named(std::string_view name) {
  if (!IsZoneName(name))
    return std::nullopt;
  const char* dir = std::getenv("TZDIR");
  const std::string path =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") + "/" +
      std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return FromTZif(bytes.view());
}

int64_t Zone::OffsetAt(Time t) const {
  if (offsets_.empty())
    return 0;
  const int64_t seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const auto after = std::ranges::upper_bound(changes_, seconds);
  return offsets_[static_cast<size_t>(after - changes_.begin())];
}

std::string RFC3339In(Time t, const Zone& zone) {
  return RFC3339At(t, zone.OffsetAt(t));
}

}  // namespace timeutil
