#include <cstdio>

#include "fuzz/targets.hpp"
#include "internal/middleware/middleware.hpp"
#include "pkg/jwt/jwt.hpp"

namespace fuzz {

// Bearer tokens: arbitrary text as a token, and arbitrary claims under a valid signature (so the
// claims decoder and the time checks see the input too).
void Token(std::string_view data) {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  static logger::Logger log(logger::kError, sink);
  static const std::string kEy = "fuzz-signing-key";
  static middleware::Middleware mw(nullptr, log, kEy);
  if (!data.empty() && (data[0] & 1)) {
    const std::string token = jwt::SignHS256(data.substr(1), kEy);
    (void)mw.ValidateToken(token);
    return;
  }
  auto claims = mw.ValidateToken(data);
  Check(!claims || data.find('.') != std::string_view::npos, "a token without dots is refused");
}

}  // namespace fuzz
