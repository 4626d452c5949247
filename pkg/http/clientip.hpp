#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.hpp"
#include "pkg/http/context.hpp"

namespace http {

// A list of addresses and CIDR ranges: the proxies whose forwarding headers are believed, the
// peers /metrics answers.
class TrustedProxies {
 public:
  // "10.0.0.0/8, 127.0.0.1, ::1"; an entry that is neither an address nor a range is an error.
  static Result<TrustedProxies> Parse(std::string_view list);
  [[nodiscard]] bool Contains(std::string_view ip) const;
  [[nodiscard]] bool Empty() const { return ranges_.empty(); }

 private:
  struct Range {
    std::array<uint8_t, 16> addr;
    int bits;
  };
  std::vector<Range> ranges_;
};

// The client's IP: the peer address, or, when the peer is a trusted proxy, the right-most
// X-Forwarded-For entry that is not a trusted proxy (the left-most when all are), failing that
// X-Real-IP by the same rule, failing that the peer.
std::string ClientIP(const Request& req, const TrustedProxies& trusted);

// The key a client's limits are counted under: an IPv4 address (an IPv4-mapped IPv6 one
// included) as itself, an IPv6 address as its /64 ("2001:db8:1:2::/64"): one host is commonly
// given a whole /64 and may draw a new address from it for every request. None when ip is not
// an address.
std::optional<std::string> ClientKey(std::string_view ip);

}  // namespace http
