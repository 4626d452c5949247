/*
 * Checks calendar arithmetic and the starts of periods, days and months against instants written
 * in UTC. The day and month starts depend on the process's TZ, so each test sets it and calls
 * tzset first. That setting is shared by the whole process, and the Lagos test puts UTC back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/service/analytics_service.hpp"

namespace {

// timegm ignores TZ, so these instants stay the same whichever zone a test sets.
domain::Time Utc(int y, int mo, int d, int h = 10, int mi = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return domain::Time(std::chrono::seconds(timegm(&tm)));
}

// One month before 31 March 2023 is 31 February, which rolls three days past the 28th to 3 March.
TEST(Calendar, SubtractionRollsForwardLikeTheCalendar) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    domain::Time from;
    int years, months, days;
    domain::Time want;
  } cases[] = {
      {Utc(2023, 3, 31), 0, 1, 0, Utc(2023, 3, 3)},  // common year
      {Utc(2024, 3, 31), 0, 1, 0, Utc(2024, 3, 2)},  // leap year
      {Utc(2024, 2, 29), 1, 0, 0, Utc(2023, 3, 1)},
      {Utc(2024, 1, 5, 23, 59), 0, 0, 7, Utc(2023, 12, 29, 23, 59)},
      {Utc(2024, 5, 15), 0, 1, 0, Utc(2024, 4, 15)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(service::SubtractCalendar(c.from, c.years, c.months, c.days), c.want);
  const auto now = Utc(2023, 3, 31);
  EXPECT_EQ(service::PeriodStart(now, "month"), Utc(2023, 3, 3));
  EXPECT_EQ(service::PeriodStart(now, "year"), Utc(2022, 3, 31));
  // Every word but an exact "month" or "year" tried here means seven days.
  for (const char* week : {"week", "WEEK", "Month", "quarter", ""})
    EXPECT_EQ(service::PeriodStart(now, week), Utc(2023, 3, 24)) << week;
}

TEST(Calendar, DayAndMonthStartInTheProcessZone) {
  setenv("TZ", "Africa/Lagos", 1);  // one hour ahead of UTC
  tzset();
  const auto at = Utc(2024, 5, 1, 23, 30);  // 00:30 on 2 May in Lagos
  EXPECT_EQ(service::StartOfDay(at), Utc(2024, 5, 1, 23, 0));
  EXPECT_EQ(service::StartOfMonth(at), Utc(2024, 4, 30, 23, 0));
  setenv("TZ", "UTC", 1);
  tzset();
}

}  // namespace
