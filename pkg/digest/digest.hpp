#pragma once

#include <string>
#include <string_view>

namespace digest {

// The SHA-256 of text as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view text);
// The SHA-1 of text as 40 lower-case hex digits: the name Redis gives a script (EVALSHA).
std::string Sha1Hex(std::string_view text);

}  // namespace digest
