#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Figures the process keeps about itself, and their Prometheus text form (version 0.0.4).
// Writers are many (every request, every statement) and readers rare (a scrape), so a figure is
// kept in several cache lines, one per writing thread: a write is one relaxed atomic add on a line
// no other thread is writing, and a read adds the lines up.
namespace metrics {

// Lines per figure. Threads take lines in turn; with more threads than lines two threads share a
// line, which stays correct (the adds are atomic) and only costs them the line's traffic.
inline constexpr size_t kStripes = 8;

// The line of the calling thread, fixed for its life.
size_t ThisThreadStripe();

// Only ever goes up.
class Counter {
 public:
  void Inc(uint64_t n = 1) {
    lines_[ThisThreadStripe()].value.fetch_add(n, std::memory_order_relaxed);
  }
  [[nodiscard]] uint64_t Value() const;

 private:
  struct alignas(64) Line {
    std::atomic<uint64_t> value{0};
  };
  std::array<Line, kStripes> lines_;
};

// Goes up and down (requests in progress). A thread may take on one line and give back on
// another: only the sum means anything.
class Gauge {
 public:
  void Add(int64_t n) { lines_[ThisThreadStripe()].value.fetch_add(n, std::memory_order_relaxed); }
  [[nodiscard]] int64_t Value() const;

 private:
  struct alignas(64) Line {
    std::atomic<int64_t> value{0};
  };
  std::array<Line, kStripes> lines_;
};

// Holds a gauge up by one for as long as it lives.
class GaugeHold {
 public:
  explicit GaugeHold(Gauge& gauge) : gauge_(gauge) { gauge_.Add(1); }
  ~GaugeHold() { gauge_.Add(-1); }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;

 private:
  Gauge& gauge_;
};

// A histogram as it stands at one moment: counts per bucket summed upwards, as the text form
// writes them (the last is +Inf, equal to count).
struct HistogramSnapshot {
  std::vector<double> bounds;        // upper bounds, ascending; +Inf is implied
  std::vector<uint64_t> cumulative;  // bounds.size() + 1 counts
  double sum = 0;
  uint64_t count = 0;

  // Adds another snapshot of the same bounds (routes that share a pattern).
  void Merge(const HistogramSnapshot& other);
};

// Observations counted into fixed buckets. The count is the sum of the buckets, so the +Inf
// bucket and _count never disagree, even when read while observations arrive.
class Histogram {
 public:
  // bounds: upper bounds, ascending.
  explicit Histogram(std::span<const double> bounds);
  void Observe(double value);
  [[nodiscard]] HistogramSnapshot Snapshot() const;

 private:
  struct alignas(64) Line {
    std::atomic<uint64_t> cells[8];
  };
  struct alignas(64) Sum {
    std::atomic<double> value{0};
  };

  std::vector<double> bounds_;
  size_t lines_per_stripe_;  // the buckets of one stripe, +Inf included, in whole lines
  std::unique_ptr<Line[]> buckets_;
  std::array<Sum, kStripes> sums_;
};

// Seconds, from a millisecond to ten seconds: a request, a wait for a database connection.
inline constexpr std::array<double, 14> kLatencyBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

enum class Type : uint8_t { kCounter, kGauge, kHistogram };

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// The text exposition format: each family's HELP and TYPE lines, then its samples.
class Exposition {
 public:
  // Starts a family. Names are the program's own ([a-zA-Z_:][a-zA-Z0-9_:]*), never a client's.
  Exposition& Family(std::string_view name, std::string_view help, Type type);
  Exposition& Sample(std::string_view name, Labels labels, double value);
  // A histogram's _bucket, _sum and _count lines under name.
  Exposition& Sample(std::string_view name, Labels labels, const HistogramSnapshot& h);
  // The same with a label set built at run time (the route of each histogram).
  Exposition& Sample(std::string_view name,
                     std::span<const std::pair<std::string_view, std::string_view>> labels,
                     const HistogramSnapshot& h);
  std::string Take() { return std::move(out_); }

 private:
  void Line(std::string_view name,
            std::span<const std::pair<std::string_view, std::string_view>> labels,
            std::string_view extra_label, std::string_view extra_value, double value);
  std::string out_;
};

// The media type of the text form.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A sample value as the format writes it: integers without a point, +Inf, -Inf, NaN.
std::string FormatValue(double value);
// A label value between its quotes: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);

}  // namespace metrics
