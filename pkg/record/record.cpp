/*
 * Rebuilds a name without underscores, capitalising each word's start.
 */
#include "pkg/record/record.hpp"

#include <cctype>

namespace record {

std::string PascalCase(std::string_view name) {
  std::string out;
  bool upper = true;
  for (const char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // toupper needs a non-negative value, hence the unsigned cast.
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

}  // namespace record
