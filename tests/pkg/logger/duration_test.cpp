/*
 * Pins how logger::DurationText writes a nanosecond count: one unit below a second, and hours,
 * minutes and seconds above.
 */
#include <gtest/gtest.h>

#include "pkg/logger/duration.hpp"

namespace {

TEST(DurationText, ReadsLikeAPerson) {
  using std::chrono::nanoseconds;
  // For example, 120250000000 ns is 120.25 s and reads "2m0.25s"; trailing zeros of a fraction are
  // dropped.
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {{0, "0s"},
               {850, "850ns"},
               {1000, "1\xC2\xB5s"},
               {350000, "350\xC2\xB5s"},
               {1500, "1.5\xC2\xB5s"},
               {12500000, "12.5ms"},
               {1234567, "1.234567ms"},
               {1500000000, "1.5s"},
               {120250000000, "2m0.25s"},
               {3600000000000, "1h0m0s"},
               {3723000000001, "1h2m3.000000001s"},
               {-1500000000, "-1.5s"}};
  for (const auto& c : cases)
    EXPECT_EQ(logger::DurationText(nanoseconds(c.ns)), c.want) << c.ns;
}

}  // namespace
