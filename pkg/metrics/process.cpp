/*
 * Reads two process figures from /proc on each call and hands back an error instead of a number
 * when the source cannot be opened.
 */
#include "pkg/metrics/process.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace metrics {

Result<int64_t> ResidentMemoryBytes() {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen("/proc/self/statm", "r"), &std::fclose);
  if (!f)
    return Fail(std::string("open /proc/self/statm: ") + std::strerror(errno));
  long long size = 0, resident = 0;
  if (std::fscanf(f.get(), "%lld %lld", &size, &resident) != 2)
    return Fail(std::string("read /proc/self/statm: unexpected content"));
  // The second field of statm counts pages, not bytes: 1000 pages of 4096 bytes give 4096000.
  return static_cast<int64_t>(resident) * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
}

Result<int64_t> OpenFileDescriptors() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/fd"), &closedir);
  if (!dir)
    return Fail(std::string("open /proc/self/fd: ") + std::strerror(errno));
  int64_t count = 0;
  while (const dirent* entry = readdir(dir.get())) {
    // Skips "." and ".."; descriptor entries are named by number. With 0, 1 and 2 open, the loop
    // counts 4 and the result is 3.
    if (entry->d_name[0] != '.')
      ++count;
  }
  // The directory's own descriptor, open only while it is read, is not one of the process's.
  return count - 1;
}

}  // namespace metrics
