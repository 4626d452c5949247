/*
 * Splits each figure over kStripes lines: a write adds to the calling thread's own line, a read
 * sums them. A histogram goes further: Observe bumps one bucket cell and one sum in the thread's
 * stripe, and Snapshot folds the stripes into cumulative counts that can be merged and written
 * out. Exposition turns such values into text, appending to one string. Family writes the header
 * lines, and the Sample overloads end in Line, which handles labels, escaping and number form.
 * Nothing here takes a lock.
 */
#include "pkg/metrics/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace metrics {

size_t ThisThreadStripe() {
  static std::atomic<size_t> next{0};
  // Threads get 0 to 7 in the order of their first call, and the ninth gets 0 again. The index is
  // shared by all figures, so a thread uses the same stripe in each.
  thread_local const size_t kMine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return kMine;
}

// Lines are read one after another, so adds that land during the loop may or may not be counted.
uint64_t Counter::Value() const {
  uint64_t total = 0;
  for (const auto& line : lines_)
    total += line.value.load(std::memory_order_relaxed);
  return total;
}

int64_t Gauge::Value() const {
  int64_t total = 0;
  for (const auto& line : lines_)
    total += line.value.load(std::memory_order_relaxed);
  return total;
}

namespace {
// Must equal the length of Histogram::Line::cells, since it both sizes the array and locates a
// bucket in it.
constexpr size_t kCellsPerLine = 8;
}  // namespace

// Rounds up to whole lines so that no two stripes share one: 14 bounds make 15 buckets, (15 + 7) /
// 8 = 2 lines per stripe, 16 in all.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()),
      lines_per_stripe_((bounds_.size() + 1 + kCellsPerLine - 1) / kCellsPerLine),
      buckets_(std::make_unique<Line[]>(lines_per_stripe_ * kStripes)) {
  for (size_t i = 0; i < lines_per_stripe_ * kStripes; ++i) {
    for (auto& cell : buckets_[i].cells)
      cell.store(0, std::memory_order_relaxed);
  }
}

void Histogram::Observe(double value) {
  // A short list scanned in order: cheaper than a binary search at this size.
  size_t bucket = 0;
  // Bounds are inclusive: with bounds 0.5 and 1, a value of 0.5 stays in bucket 0, and 1.2 passes
  // both and lands in the +Inf bucket.
  while (bucket < bounds_.size() && value > bounds_[bucket])
    ++bucket;
  const size_t stripe = ThisThreadStripe();
  Line* lines = &buckets_[stripe * lines_per_stripe_];
  lines[bucket / kCellsPerLine].cells[bucket % kCellsPerLine].fetch_add(1,
                                                                        std::memory_order_relaxed);
  sums_[stripe].value.fetch_add(value, std::memory_order_relaxed);
}

// The first pass adds up plain counts per bucket, the second makes them cumulative: 2, 3, 1
// becomes 2, 5, 6, and count is that 6.
HistogramSnapshot Histogram::Snapshot() const {
  HistogramSnapshot out;
  out.bounds = bounds_;
  out.cumulative.assign(bounds_.size() + 1, 0);
  for (size_t stripe = 0; stripe < kStripes; ++stripe) {
    const Line* lines = &buckets_[stripe * lines_per_stripe_];
    for (size_t b = 0; b < out.cumulative.size(); ++b) {
      out.cumulative[b] +=
          lines[b / kCellsPerLine].cells[b % kCellsPerLine].load(std::memory_order_relaxed);
    }
    // Read apart from the buckets, so under concurrent writes the sum may hold an observation the
    // counts lack, or the reverse.
    out.sum += sums_[stripe].value.load(std::memory_order_relaxed);
  }
  for (size_t b = 1; b < out.cumulative.size(); ++b)
    out.cumulative[b] += out.cumulative[b - 1];
  out.count = out.cumulative.back();
  return out;
}

void HistogramSnapshot::Merge(const HistogramSnapshot& other) {
  // A default-made snapshot has no buckets yet and takes over the other's bounds too, so a merge
  // loop can start from an empty one.
  if (cumulative.empty()) {
    *this = other;
    return;
  }
  for (size_t b = 0; b < cumulative.size() && b < other.cumulative.size(); ++b)
    cumulative[b] += other.cumulative[b];
  sum += other.sum;
  count += other.count;
}

std::string FormatValue(double value) {
  if (std::isnan(value))
    return "NaN";
  if (std::isinf(value))
    return value > 0 ? "+Inf" : "-Inf";
  char buf[32];
  // The shortest text that reads back as the same double: 0.005 stays 0.005, 3.0 is 3.
  const auto done = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, done.ptr);
}

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

namespace {

// HELP text escapes only backslash and line feed.
std::string EscapeHelp(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace

Exposition& Exposition::Family(std::string_view name, std::string_view help, Type type) {
  out_.append("# HELP ").append(name).append(" ").append(EscapeHelp(help)).append("\n");
  out_.append("# TYPE ").append(name).append(" ").append(TypeName(type)).append("\n");
  return *this;
}

void Exposition::Line(std::string_view name,
                      std::span<const std::pair<std::string_view, std::string_view>> labels,
                      std::string_view extra_label, std::string_view extra_value, double value) {
  out_.append(name);
  if (!labels.empty() || !extra_label.empty()) {
    out_ += '{';
    bool first = true;
    auto label = [&](std::string_view key, std::string_view text) {
      if (!first)
        out_ += ',';
      first = false;
      out_.append(key).append("=\"").append(EscapeLabelValue(text)).append("\"");
    };
    for (const auto& [key, text] : labels)
      label(key, text);
    if (!extra_label.empty())
      label(extra_label, extra_value);
    out_ += '}';
  }
  out_.append(" ").append(FormatValue(value)).append("\n");
}

Exposition& Exposition::Sample(std::string_view name, Labels labels, double value) {
  Line(name, std::span(labels.begin(), labels.size()), "", "", value);
  return *this;
}

Exposition& Exposition::Sample(std::string_view name, Labels labels, const HistogramSnapshot& h) {
  return Sample(name, std::span(labels.begin(), labels.size()), h);
}

Exposition& Exposition::Sample(
    std::string_view name, std::span<const std::pair<std::string_view, std::string_view>> labels,
    const HistogramSnapshot& h) {
  const std::string bucket = std::string(name) + "_bucket";
  for (size_t b = 0; b < h.cumulative.size(); ++b) {
    const std::string le = b < h.bounds.size() ? FormatValue(h.bounds[b]) : "+Inf";
    Line(bucket, labels, "le", le, static_cast<double>(h.cumulative[b]));
  }
  Line(std::string(name) + "_sum", labels, "", "", h.sum);
  Line(std::string(name) + "_count", labels, "", "", static_cast<double>(h.count));
  return *this;
}

}  // namespace metrics
