#pragma once

#include <cstdint>

#include "pkg/errors/error.hpp"

// What the kernel says of this process, read when asked (a scrape), never kept.
namespace metrics {

// Resident set size in bytes (/proc/self/statm).
Result<int64_t> ResidentMemoryBytes();
// File descriptors open now, sockets included (/proc/self/fd).
Result<int64_t> OpenFileDescriptors();

}  // namespace metrics
