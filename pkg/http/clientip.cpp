#include "pkg/http/clientip.hpp"

#include <boost/beast/core/string.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// An address as 16 bytes (IPv4 mapped into IPv6), or none.
std::optional<std::array<uint8_t, 16>> ParseIP(std::string_view text) {
  const std::string s(text);
  std::array<uint8_t, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xFF;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool IsV4Mapped(const std::array<uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[static_cast<size_t>(i)] != 0)
      return false;
  }
  return a[10] == 0xFF && a[11] == 0xFF;
}

// Walks a comma-separated header from the right: the first entry that is not a trusted proxy,
// or the left-most when all are. None when an entry is not an IP address.
std::optional<std::string> FromHeader(std::string_view value, const TrustedProxies& trusted) {
  std::vector<std::string_view> entries;
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    entries.push_back(Trim(value.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos)
      break;
    start = comma + 1;
  }
  for (size_t i = entries.size(); i-- > 0;) {
    if (!ParseIP(entries[i]))
      return std::nullopt;
    if (i == 0 || !trusted.Contains(entries[i]))
      return std::string(entries[i]);
  }
  return std::nullopt;
}

}  // namespace

Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies t;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t comma = list.find(',', start);
    const auto entry = Trim(list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    if (entry.empty())
      continue;
    const size_t slash = entry.find('/');
    auto addr = ParseIP(entry.substr(0, slash));
    if (!addr)
      return Fail("not an address or CIDR range: " + std::string(entry));
    const bool v4 = entry.substr(0, slash).find(':') == std::string_view::npos;
    int bits = 128;
    if (slash != std::string_view::npos) {
      const std::string len(entry.substr(slash + 1));
      char* end = nullptr;
      const long n = std::strtol(len.c_str(), &end, 10);
      if (len.empty() || *end != '\0' || n < 0 || n > (v4 ? 32 : 128)) {
        return Fail("not an address or CIDR range: " + std::string(entry));
      }
      bits = static_cast<int>(v4 ? n + 96 : n);
    }
    t.ranges_.push_back(Range{*addr, bits});
  }
  return t;
}

bool TrustedProxies::Contains(std::string_view ip) const {
  const auto addr = ParseIP(ip);
  if (!addr)
    return false;
  for (const auto& r : ranges_) {
    if (IsV4Mapped(r.addr) != IsV4Mapped(*addr))
      continue;
    bool match = true;
    for (int bit = 0; bit < r.bits && match; ++bit) {
      const auto byte = static_cast<size_t>(bit / 8);
      const int mask = 0x80 >> (bit % 8);
      match = ((*addr)[byte] & mask) == (r.addr[byte] & mask);
    }
    if (match)
      return true;
  }
  return false;
}

std::string ClientIP(const Request& req, const TrustedProxies& trusted) {
  if (trusted.Empty() || !trusted.Contains(req.peer_address))
    return req.peer_address;
  for (const char* header : {"X-Forwarded-For", "X-Real-IP"}) {
    // A proxy may add its entry as a header line of its own (HAProxy does) rather than append
    // it to the client's: the lines are one list, in order, so the client's own line is never
    // read alone (it would let a client name any address it likes).
    std::string value;
    for (const auto& [name, line] : req.headers.fields) {
      if (boost::beast::iequals(name, header))
        value += (value.empty() ? "" : ", ") + line;
    }
    if (value.empty())
      continue;
    if (auto ip = FromHeader(value, trusted))
      return *ip;
  }
  return req.peer_address;
}

std::optional<std::string> ClientKey(std::string_view ip) {
  auto addr = ParseIP(ip);
  if (!addr)
    return std::nullopt;
  char text[INET6_ADDRSTRLEN];
  if (IsV4Mapped(*addr)) {
    if (inet_ntop(AF_INET, addr->data() + 12, text, sizeof text) == nullptr)
      return std::nullopt;
    return std::string(text);
  }
  std::fill(addr->begin() + 8, addr->end(), uint8_t{0});
  if (inet_ntop(AF_INET6, addr->data(), text, sizeof text) == nullptr)
    return std::nullopt;
  return std::string(text) + "/64";
}

}  // namespace http
