#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "pkg/errors/error.hpp"

// Compact JSON Web Tokens signed with HMAC-SHA256 (HS256), the only method accepted.
namespace jwt {

std::string Base64URLEncode(std::string_view bytes);
// Unpadded base64url; "illegal base64 data at input byte N" otherwise.
Result<std::string> Base64URLDecode(std::string_view text);

// The time claims the verifier checks, in whole seconds since 1970 UTC.
struct TimeClaims {
  std::optional<int64_t> exp, nbf;
};

// Reads the claims object into the caller's record and hands back its time claims; an error for
// a member of the wrong shape.
using ClaimsDecoder = std::function<Result<TimeClaims>(const boost::json::value& claims)>;

// Verifies a token: three segments, header and claims decoded, "alg":"HS256" in the header, the
// signature (compared in constant time), then exp (required) and nbf against now.
Result<> Verify(std::string_view token, std::string_view key, const ClaimsDecoder& decode,
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Signs already-serialised claims with HS256: header {"alg":"HS256","typ":"JWT"}.
std::string SignHS256(std::string_view claims_json, std::string_view key);

}  // namespace jwt
