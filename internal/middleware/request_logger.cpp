#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "internal/middleware/middleware.hpp"
#include "pkg/logger/duration.hpp"

namespace middleware {
namespace {

namespace asio = boost::asio;

// Runs a flush after the work the I/O thread has ready now, so the request lines of one turn go
// out in one write: posted past the connection's strand (whose own queue would run it right
// after this request's step) to the context under it.
logger::Logger::FlushScheduler AfterThisTurn(const asio::any_io_executor& ex) {
  if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return [inner = strand->get_inner_executor()](std::function<void()> flush) {
      asio::post(inner, std::move(flush));
    };
  }
  return [ex](std::function<void()> flush) { asio::post(ex, std::move(flush)); };
}

}  // namespace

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
    const auto flush_later = AfterThisTurn(co_await asio::this_coro::executor);
    log.GatherInfof(flush_later, c.ctx, "[%s] %s %s %d %s %s", http::ClientIP(c.req, *trusted),
                    c.req.method, path, static_cast<int64_t>(c.resp.status),
                    logger::DurationText(took), private_errors);
  };
}

}  // namespace middleware
