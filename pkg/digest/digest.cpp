#include "pkg/digest/digest.hpp"

#include <openssl/sha.h>

namespace digest {
namespace {

std::string Hex(const unsigned char* sum, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[sum[i] >> 4];
    out += kHex[sum[i] & 0xf];
  }
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view text) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum);
  return Hex(sum, sizeof sum);
}

std::string Sha1Hex(std::string_view text) {
  unsigned char sum[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum);
  return Hex(sum, sizeof sum);
}

}  // namespace digest
