/*
 * Draws random bytes from the kernel and spells them as lower-case hex, bare or cut into a UUID; a
 * failed draw throws, so no caller gets a partly filled id.
 */
#include "pkg/uuid/uuid.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <vector>

namespace uuid {
namespace {

void Fill(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    // getrandom may hand over fewer bytes than asked, so the loop goes on from where it stopped.
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0)
      throw std::runtime_error("getrandom failed");
    got += static_cast<size_t>(r);
  }
}

std::string Hex(const unsigned char* b, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 15];
  }
  return out;
}

}  // namespace

std::string NewV4() {
  unsigned char b[16];
  Fill(b, sizeof b);
  // The high half of byte 6 becomes the version, so 0xAB turns into 0x4B; the top two bits of byte
  // 8 become 10, so 0xFF turns into 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  const std::string h = Hex(b, sizeof b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  Fill(b.data(), b.size());
  return Hex(b.data(), b.size());
}

std::string Canonical(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace uuid
