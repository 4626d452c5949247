#include "internal/middleware/middleware.hpp"

namespace middleware {

http::HandlerFunc CORSMiddleware() {
  return [](http::Ctx& c) -> Task<void> {
    c.SetHeader("Access-Control-Allow-Origin", "*");
    c.SetHeader("Access-Control-Allow-Credentials", "true");
    c.SetHeader("Access-Control-Allow-Headers",
                "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, "
                "accept, origin, "
                "Cache-Control, X-Requested-With");
    c.SetHeader("Access-Control-Allow-Methods", "POST, OPTIONS, GET, PUT, DELETE, PATCH");
    if (c.req.method == "OPTIONS") {
      c.WriteStatus(204);
      c.Abort();
    }
    co_return;
  };
}

}  // namespace middleware
