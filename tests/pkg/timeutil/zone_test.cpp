/*
 * Checks that UTC instants are written on a named zone's clock with its offset, and that names or
 * data which give no zone are refused. At parses the RFC 3339 text of a case into the time that
 * RFC3339In takes.
 */
#include <gtest/gtest.h>

#include "pkg/timeutil/zone.hpp"

namespace {

using timeutil::Zone;

timeutil::Time At(const std::string& utc) {
  return timeutil::ParseRFC3339(utc).value();
}

// The zone's wall clock and offset at an instant, summer and winter alike, from the system's
// zoneinfo files.
TEST(Zone, WritesTimesOnTheZonesClockWithItsOffset) {
  // New York stands here twice because its offset moves with daylight saving: -04:00 in May,
  // -05:00 in January.
  const struct {
    const char* zone;
    const char* instant;
    const char* written;
  } cases[] = {
      {"Africa/Lagos", "2024-05-01T08:30:00.5Z", "2024-05-01T09:30:00.5+01:00"},
      {"America/New_York", "2024-05-01T08:30:00Z", "2024-05-01T04:30:00-04:00"},
      {"America/New_York", "2024-01-15T12:00:00.123456Z", "2024-01-15T07:00:00.123456-05:00"},
      {"Asia/Kolkata", "2024-05-01T08:30:00Z", "2024-05-01T14:00:00+05:30"},
      {"Australia/Sydney", "2030-07-01T00:00:00Z", "2030-07-01T10:00:00+10:00"},
      {"UTC", "2024-05-01T08:30:00Z", "2024-05-01T08:30:00Z"},
  };
  for (const auto& c : cases) {
    const auto zone = Zone::Named(c.zone);
    // Stops the test here, since the next line dereferences the zone.
    ASSERT_TRUE(zone.has_value()) << c.zone;
    EXPECT_EQ(timeutil::RFC3339In(At(c.instant), *zone), c.written) << c.zone;
  }
  // A default-constructed Zone writes UTC, with Z as its offset.
  EXPECT_EQ(timeutil::RFC3339In(At("2024-05-01T08:30:00Z"), Zone{}), "2024-05-01T08:30:00Z");
}

TEST(Zone, NamesThatAreNoZoneAreRefused) {
  for (const char* name : {"", "Mars/Olympus", "../../etc/passwd", "/etc/localtime",
                           "Africa/../../../etc/hostname", "Africa"})
    EXPECT_FALSE(Zone::Named(name).has_value()) << name;
  EXPECT_FALSE(Zone::FromTZif("TZif2 but cut short").has_value());
}

}  // namespace
