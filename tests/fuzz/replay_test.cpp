// Every fuzz seed and every input a fuzzer once failed on, replayed through its harness under the
// sanitizers of the test build.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fuzz/targets.hpp"

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(FuzzReplay, SeedsAndReproducersPassEveryHarness) {
  const fs::path base = fs::path(KOVALTA_SOURCE_DIR) / "fuzz";
  for (const auto& target : fuzz::Targets()) {
    size_t replayed = 0;
    for (const char* kind : {"corpus", "regressions"}) {
      const fs::path dir = base / kind / target.name;
      if (!fs::is_directory(dir))
        continue;
      for (const auto& entry : fs::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().string());
        target.run(Slurp(entry.path()));
        ++replayed;
      }
    }
    EXPECT_GT(replayed, 0u) << target.name << " has no seeds";
  }
}

}  // namespace
