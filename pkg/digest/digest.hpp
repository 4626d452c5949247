#pragma once

#include <string>
#include <string_view>

namespace digest {

// bytes as lower-case hex digits, two a byte.
std::string ToHex(std::string_view bytes);
// The value of one hex digit of either case; -1 for any other character.
int HexDigitValue(char c);

// The SHA-256 of text as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view text);
// The SHA-1 of text as 40 lower-case hex digits: the name Redis gives a script (EVALSHA).
std::string Sha1Hex(std::string_view text);

}  // namespace digest
