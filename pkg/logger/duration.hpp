#pragma once

#include <chrono>
#include <string>

namespace logger {

// A duration as people read it: "0s", "850ns", "350µs", "12.5ms", "1.5s", "2m0.25s", "1h0m0s".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace logger
