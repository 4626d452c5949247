/*
 * Turns bytes into lower-case hex and reads single hex digits back. Both hash functions let
 * OpenSSL fill a stack array and hand ToHex the array's size, so a zero byte in a digest does not
 * end the text.
 */
#include "pkg/digest/digest.hpp"

#include <openssl/sha.h>

namespace digest {

std::string ToHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const char ch : bytes) {
    // A char may be signed; as unsigned, 0xAF splits into indexes 10 and 15, giving "af".
    const auto b = static_cast<unsigned char>(ch);
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::string Sha256Hex(std::string_view text) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum);
  return ToHex({reinterpret_cast<const char*>(sum), sizeof sum});
}

std::string Sha1Hex(std::string_view text) {
  unsigned char sum[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum);
  return ToHex({reinterpret_cast<const char*>(sum), sizeof sum});
}

}  // namespace digest
