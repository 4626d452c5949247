/*
 * Cleans one input as a path and aborts unless the result is rooted, free of empty and dot
 * segments, and unchanged by a second cleaning.
 */
#include "fuzz/targets.hpp"
#include "pkg/http/static.hpp"

namespace fuzz {

// The path cleaner that confines static files to their folder.
void StaticPath(std::string_view data) {
  const std::string clean = http::CleanPath(data);
  Check(!clean.empty() && clean.front() == '/', "a clean path is rooted");
  Check(clean.find("//") == std::string::npos, "no empty segments");
  Check(clean.find("/../") == std::string::npos && clean.find("/./") == std::string::npos,
        "no dot segments");
  const std::string_view tail(clean);
  // The searches above need a slash after the dots, so "/a/.." is caught only here.
  Check(!tail.ends_with("/..") && !tail.ends_with("/."), "no trailing dot segment");
  Check(http::CleanPath(clean) == clean, "cleaning is idempotent");
}

}  // namespace fuzz
