#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/timeutil/timeutil.hpp"

namespace timeutil {

// A zone of the tz database ("Africa/Lagos") as the system's zoneinfo files describe it (the files
// the database reads its zones from): the offset from UTC it keeps at each instant. Immutable once
// read, so threads may share one.
class Zone {
 public:
  // UTC itself.
  Zone() = default;
  // The zone of that name, read from $TZDIR (else /usr/share/zoneinfo); none for a name that is
  // no zone there, or a file that is not a zone's.
  static std::optional<Zone> Named(std::string_view name);
  // Parses the contents of a zoneinfo file (RFC 8536); none when they are not one.
  static std::optional<Zone> FromTZif(std::string_view bytes);

  // Seconds east of UTC at t: the offset of the last change at or before t (after the file's
  // last change, that one's; before its first, the zone's first offset).
  [[nodiscard]] int64_t OffsetAt(Time t) const;

 private:
  std::vector<int64_t> changes_;  // seconds since 1970, ascending
  std::vector<int32_t> offsets_;  // offsets_[0]: before the first change; [i + 1]: from change i
};

// RFC 3339 as RFC3339Nano writes it, in the zone with its offset at t ("Z" where it is UTC's).
std::string RFC3339In(Time t, const Zone& zone);

}  // namespace timeutil
