#include <chrono>

#include "internal/middleware/middleware.hpp"
#include "pkg/logger/duration.hpp"

namespace middleware {

http::HandlerFunc RequestLogger(logger::Logger& log,
                                std::shared_ptr<const http::TrustedProxies> trusted) {
  return [&log, trusted](http::Ctx& c) -> Task<void> {
    const auto started = std::chrono::steady_clock::now();
    std::string path = c.req.path;
    if (!c.req.rawQuery.empty())
      path += "?" + c.req.rawQuery;

    co_await c.Next();

    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - started);
    std::string privateErrors;
    for (size_t i = 0; i < c.privateErrors.size(); ++i) {
      privateErrors +=
          logger::Sprintf("Error #%02d: %s\n", static_cast<int64_t>(i + 1), c.privateErrors[i]);
    }
    log.Infof(c.ctx, "[%s] %s %s %d %s %s", http::ClientIP(c.req, *trusted), c.req.method, path,
              static_cast<int64_t>(c.resp.status), logger::DurationText(took), privateErrors);
  };
}

}  // namespace middleware
