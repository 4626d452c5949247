/*
 * Checks hex encoding, the decoding of single digits and the hex form of SHA-256 against fixed
 * values.
 */
#include <gtest/gtest.h>

#include <string>

#include "pkg/digest/digest.hpp"

namespace {

TEST(Digest, HexDigitsBothWays) {
  // The explicit length of 5 keeps the leading zero byte, which would otherwise end the string at
  // once.
  EXPECT_EQ(digest::ToHex(std::string("\x00\x0f\xf0\xff\x4a", 5)), "000ff0ff4a");
  EXPECT_EQ(digest::ToHex(""), "");
  struct Case {
    char c;
    int value;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10},
               {'F', 15}, {'g', -1}, {'G', -1}, {' ', -1}, {'\0', -1}};
  for (const auto& c : cases)
    EXPECT_EQ(digest::HexDigitValue(c.c), c.value) << static_cast<int>(c.c);
  // Every byte survives the trip through its two digits.
  for (int b = 0; b < 256; ++b) {
    const std::string hex = digest::ToHex(std::string(1, static_cast<char>(b)));
    // The high digit comes first: byte 74 is written 4a, and 4 * 16 + 10 gives 74 again.
    EXPECT_EQ(digest::HexDigitValue(hex[0]) * 16 + digest::HexDigitValue(hex[1]), b);
  }
  EXPECT_EQ(digest::Sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
