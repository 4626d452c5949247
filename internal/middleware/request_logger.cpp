#include <chrono>

#include "internal/middleware/middleware.hpp"
#include "pkg/logger/duration.hpp"

namespace middleware {

http::HandlerFunc RequestLogger(logger::Logger& log,
                                std::shared_ptr<const http::TrustedProxies> trusted) {
  return [&log, trusted = std::move(trusted)](http::Ctx& c) -> Task<void> {
    const auto started = std::chrono::steady_clock::now();
    std::string path = c.req.path;
    if (!c.req.raw_query.empty())
      path += "?" + c.req.raw_query;

    co_await c.Next();

    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - started);
    std::string private_errors;
    for (size_t i = 0; i < c.private_errors.size(); ++i) {
      private_errors +=
          logger::Sprintf("Error #%02d: %s\n", static_cast<int64_t>(i + 1), c.private_errors[i]);
    }
    log.Infof(c.ctx, "[%s] %s %s %d %s %s", http::ClientIP(c.req, *trusted), c.req.method, path,
              static_cast<int64_t>(c.resp.status), logger::DurationText(took), private_errors);
  };
}

}  // namespace middleware
