/*
 * Holds the table that pairs each harness with its name, and the check that turns a broken
 * property into an abort.
 */
#include "fuzz/targets.hpp"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

const std::vector<Target>& Targets() {
  static const std::vector<Target> kAll = {
      {"ini", Ini},
      {"json", Json},
      {"token", Token},
      {"multipart", Multipart},
      {"query", Query},
      {"staticpath", StaticPath},
      {"httprequest", HttpRequest},
  };
  return kAll;
}

void Check(bool holds, const char* property) {
  if (holds)
    return;
  // stderr is unbuffered, so the property is printed before abort ends the process.
  std::fprintf(stderr, "fuzz property failed: %s\n", property);
  std::abort();
}

}  // namespace fuzz
