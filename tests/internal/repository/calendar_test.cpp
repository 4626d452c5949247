#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "internal/database/migrations.hpp"
#include "pkg/context/run.hpp"
#include "tests/support/pg.hpp"

namespace {

using context::Context;
using context::RunSync;
using testing_support::TestDatabase;

// The calendar rules the reports, the dashboard and the order numbers draw their days with.
class CalendarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = db_.Open(io_);
    ASSERT_TRUE(RunSync(
        io_, repository::Migrate(*pool, Context::Background(), repository::EmbeddedMigrations())));
  }
  std::string Text(const std::string& sql) { return std::string(db_.Query(sql).Text(0, 0)); }

  boost::asio::io_context io_;
  TestDatabase db_;
};

// Moving back by months or years rolls a day the target month lacks forward, as a calendar
// addition does; days keep the clock time, on the zone's clock.
TEST_F(CalendarTest, GoingBackRollsForwardLikeTheCalendar) {
  struct Case {
    const char *from, *zone;
    int years, months, days;
    const char* want;  // in UTC
  } cases[] = {
      {"2023-03-31 10:00Z", "UTC", 0, 1, 0, "2023-03-03 10:00:00+00"},  // common year
      {"2024-03-31 10:00Z", "UTC", 0, 1, 0, "2024-03-02 10:00:00+00"},  // leap year
      {"2024-02-29 10:00Z", "UTC", 1, 0, 0, "2023-03-01 10:00:00+00"},
      {"2024-01-05 23:59Z", "UTC", 0, 0, 7, "2023-12-29 23:59:00+00"},
      {"2024-05-15 10:00Z", "UTC", 0, 1, 0, "2024-04-15 10:00:00+00"},
      // 1 April 00:30 in Mexico City (UTC-6) is still 31 March in UTC: the month is April's.
      {"2024-04-01 06:30Z", "America/Mexico_City", 0, 1, 0, "2024-03-01 06:30:00+00"},
      // A week back across the spring change in Berlin keeps 12:00 on the clock (23 h fewer).
      {"2024-04-02 10:00Z", "Europe/Berlin", 0, 0, 7, "2024-03-26 11:00:00+00"},
  };
  db_.Query("SET TimeZone = 'UTC'");
  for (const auto& c : cases) {
    EXPECT_EQ(Text(std::string("SELECT calendar_back('") + c.from + "', '" + c.zone + "', " +
                   std::to_string(c.years) + ", " + std::to_string(c.months) + ", " +
                   std::to_string(c.days) + ")::text"),
              c.want)
        << c.from << " in " << c.zone;
  }
}

// A local day is one day however long: 23 hours on the spring change, 25 on the autumn one.
TEST_F(CalendarTest, LocalDaysAcrossDaylightSavingChanges) {
  db_.Query("SET TimeZone = 'UTC'");
  EXPECT_EQ(Text("SELECT local_midnight('2026-03-29', 'Europe/Berlin')::text"),
            "2026-03-28 23:00:00+00");
  const auto hours = [this](const char* day, const char* next) {
    return Text(std::string("SELECT (extract(epoch FROM local_midnight('") + next +
                "', 'Europe/Berlin') - local_midnight('" + day + "', 'Europe/Berlin')) / 3600)" +
                "::int::text");
  };
  EXPECT_EQ(hours("2026-03-29", "2026-03-30"), "23");
  EXPECT_EQ(hours("2026-10-25", "2026-10-26"), "25");
}

}  // namespace
