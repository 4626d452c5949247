/*
 * These tests pin down the text that the metrics code exposes and the arithmetic behind it. Values
 * and label values are checked alone first, then as parts of a full exposition, where a family is
 * opened before its samples and Take returns the finished text. Histograms are filled through
 * Observe and read through Snapshot, whose cumulative counts are then printed or merged. The last
 * test updates one counter, gauge and histogram from many threads and reads them only after every
 * thread has been joined.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "pkg/metrics/metrics.hpp"

namespace {

TEST(MetricsFormatTest, ValuesAndLabelValuesAsTheTextFormatWritesThem) {
  struct Case {
    double value;
    const char* text;
  };
  // The result is compared as text, which also lets NaN be checked, since a NaN never equals
  // itself as a number. Whole values carry no decimal point, and 1234567 must not turn into
  // exponent form.
  const Case values[] = {
      {0, "0"},
      {3, "3"},
      {0.005, "0.005"},
      {1234567, "1234567"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : values)
    EXPECT_EQ(metrics::FormatValue(c.value), c.text) << c.text;

  struct Escape {
    const char* raw;
    const char* escaped;
  };
  // Backslash, quote and newline are escaped, and other bytes pass through unchanged. A backslash
  // added for a quote or newline must not be escaped again: the three characters backslash, quote,
  // newline become exactly six.
  const Escape labels[] = {
      {"/api/v1/products/:id", "/api/v1/products/:id"},
      {R"(a"b)", R"(a\"b)"},
      {R"(back\slash)", R"(back\\slash)"},
      {"two\nlines", R"(two\nlines)"},
      {"\\\"\n", R"(\\\"\n)"},
      {"ünïcode", "ünïcode"},
  };
  for (const auto& c : labels)
    EXPECT_EQ(metrics::EscapeLabelValue(c.raw), c.escaped) << c.raw;
}

TEST(MetricsExpositionTest, FamiliesSamplesAndEscapedLabels) {
  metrics::Exposition out;
  out.Family("kovalta_things_total", "Things done.\nSecond line with a \\.",
             metrics::Type::kCounter)
      .Sample("kovalta_things_total", {{"route", "/a/\"b\""}, {"status", "2xx"}}, 7)
      .Family("kovalta_level", "A level.", metrics::Type::kGauge)
      .Sample("kovalta_level", {}, -1);
  // Help text keeps its line break as a written \n, because a real one would end the HELP line
  // early. A sample without labels has no braces.
  EXPECT_EQ(out.Take(),
            "# HELP kovalta_things_total Things done.\\nSecond line with a \\\\.\n"
            "# TYPE kovalta_things_total counter\n"
            "kovalta_things_total{route=\"/a/\\\"b\\\"\",status=\"2xx\"} 7\n"
            "# HELP kovalta_level A level.\n"
            "# TYPE kovalta_level gauge\n"
            "kovalta_level -1\n");
}

TEST(MetricsHistogramTest, BucketsAddUpwardsAndEndInInfEqualToCount) {
  const std::array<double, 3> bounds = {0.1, 1, 10};
  metrics::Histogram h(bounds);
  // On a bound counts in that bucket (le is "less than or equal"); past the last, only in +Inf.
  for (const double v : {0.05, 0.1, 0.5, 1.0, 7.0, 11.0, 1e9})
    h.Observe(v);
  const auto s = h.Snapshot();
  // Each entry includes the ones before it: two values up to 0.1, two more up to 1, one more up to
  // 10, and 11 and 1e9 only in the last.
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{2, 4, 5, 7}));
  EXPECT_EQ(s.count, 7u);
  EXPECT_DOUBLE_EQ(s.sum, 0.05 + 0.1 + 0.5 + 1.0 + 7.0 + 11.0 + 1e9);

  metrics::Exposition out;
  out.Family("kovalta_wait_seconds", "Wait.", metrics::Type::kHistogram)
      .Sample("kovalta_wait_seconds", {{"route", "r"}}, s);
  EXPECT_EQ(out.Take(),
            "# HELP kovalta_wait_seconds Wait.\n"
            "# TYPE kovalta_wait_seconds histogram\n"
            "kovalta_wait_seconds_bucket{route=\"r\",le=\"0.1\"} 2\n"
            "kovalta_wait_seconds_bucket{route=\"r\",le=\"1\"} 4\n"
            "kovalta_wait_seconds_bucket{route=\"r\",le=\"10\"} 5\n"
            "kovalta_wait_seconds_bucket{route=\"r\",le=\"+Inf\"} 7\n"
            "kovalta_wait_seconds_sum{route=\"r\"} 1000000019.65\n"
            "kovalta_wait_seconds_count{route=\"r\"} 7\n");
}

TEST(MetricsHistogramTest, MergedSnapshotsAddBucketBySum) {
  metrics::Histogram a(metrics::kLatencyBuckets), b(metrics::kLatencyBuckets);
  a.Observe(0.002);
  b.Observe(0.002);
  b.Observe(20);
  metrics::HistogramSnapshot merged;
  merged.Merge(a.Snapshot());
  merged.Merge(b.Snapshot());
  EXPECT_EQ(merged.count, 3u);
  // The 20 lies above the highest finite bound, so only this last entry counts it; the entry
  // before it stays at 2.
  EXPECT_EQ(merged.cumulative.back(), 3u);
  EXPECT_EQ(merged.cumulative[2], 2u);                             // le 0.0025
  EXPECT_EQ(merged.cumulative[merged.cumulative.size() - 2], 2u);  // le 10
  EXPECT_DOUBLE_EQ(merged.sum, 20.004);
}

// Threads land on different lines; every add must still be there when the lines are summed.
TEST(MetricsCounterTest, AddsFromManyThreadsAreAllCounted) {
  metrics::Counter counter;
  metrics::Gauge gauge;
  const std::array<double, 1> bounds = {1};
  metrics::Histogram h(bounds);
  constexpr int kThreads = 12, kEach = 10000;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        counter.Inc();
        const metrics::GaugeHold held(gauge);
        h.Observe(i % 2 == 0 ? 0.5 : 2);
      }
      gauge.Add(1);
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(counter.Value(), uint64_t{kThreads} * kEach);
  // Each hold must undo itself at the end of its iteration, leaving only the single Add(1) of each
  // of the 12 threads.
  EXPECT_EQ(gauge.Value(), kThreads);
  const auto s = h.Snapshot();
  EXPECT_EQ(s.count, uint64_t{kThreads} * kEach);
  // Even rounds observe 0.5, which fits the bound 1, and odd rounds observe 2, which does not:
  // 60000 of 120000.
  EXPECT_EQ(s.cumulative.front(), uint64_t{kThreads} * kEach / 2);
}

}  // namespace
