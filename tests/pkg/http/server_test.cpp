#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "pkg/http/router.hpp"
#include "pkg/http/server.hpp"
#include "tests/support/process.hpp"

namespace {

http::ServerOptions OneThreadOnLoopback() {
  http::ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = testing_support::FreePort();
  opts.threads = 1;
  return opts;
}

// A stop signal can arrive between the start-up banner and the start of serving: the shutdown
// must still end the server instead of being undone when serving begins.
TEST(Server, AShutdownBeforeServingEndsIt) {
  boost::asio::io_context io;
  http::Router router(false);
  const http::ServerOptions opts = OneThreadOnLoopback();
  http::Server server(io, router, opts);
  ASSERT_TRUE(server.Listen());
  EXPECT_TRUE(server.Shutdown(std::chrono::seconds(1)));
  auto serving = std::async(std::launch::async, [&] { server.Serve(); });
  EXPECT_EQ(serving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  if (serving.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.stop();  // let the test end either way
    serving.wait();
  }
}

// Pieces handed out one by one; with fail_after set, the body stops short after that many.
class Pieces final : public http::BodyStream {
 public:
  Pieces(std::vector<std::string> pieces, std::optional<size_t> fail_after,
         std::optional<uint64_t> length = std::nullopt)
      : pieces_(std::move(pieces)), fail_after_(fail_after), length_(length) {}
  Task<std::optional<std::string>> Next() override {
    if (fail_after_ && next_ == *fail_after_) {
      failed_ = true;
      co_return std::nullopt;
    }
    if (next_ == pieces_.size())
      co_return std::nullopt;
    co_return pieces_[next_++];
  }
  [[nodiscard]] bool Failed() const override { return failed_; }
  [[nodiscard]] std::optional<uint64_t> Length() const override { return length_; }

 private:
  std::vector<std::string> pieces_;
  std::optional<size_t> fail_after_;
  std::optional<uint64_t> length_;
  size_t next_ = 0;
  bool failed_ = false;
};

// A streamed body goes out in chunks and ends with the last chunk; one that stops short ends
// the connection without it, so the client cannot take the part for the whole.
TEST(Server, StreamedBodiesEndWithTheirLastChunkOnlyWhenWhole) {
  boost::asio::io_context io;
  http::Router router(false);
  auto stream = [](std::optional<size_t> fail_after) {
    return [fail_after](http::Ctx& c) -> Task<void> {
      c.WriteStream(200, "text/plain",
                    std::make_shared<Pieces>(std::vector<std::string>{"one,", "", "two,", "three"},
                                             fail_after));
      co_return;
    };
  };
  router.Group("").GET("/whole", "Whole", stream(std::nullopt));
  router.Group("").GET("/short", "Short", stream(2));
  // A body of a length known beforehand goes out with Content-Length; one that comes out
  // shorter than it said ends the connection.
  auto sized = [](uint64_t length) {
    return [length](http::Ctx& c) -> Task<void> {
      c.WriteStream(
          200, "text/plain",
          std::make_shared<Pieces>(std::vector<std::string>{"one,", "two"}, std::nullopt, length));
      co_return;
    };
  };
  router.Group("").GET("/sized", "Sized", sized(7));
  router.Group("").GET("/oversold", "Oversold", sized(9));
  const http::ServerOptions opts = OneThreadOnLoopback();
  http::Server server(io, router, opts);
  ASSERT_TRUE(server.Listen());
  auto serving = std::async(std::launch::async, [&] { server.Serve(); });

  const auto whole = testing_support::Send(static_cast<int>(opts.port), "GET", "/whole", "", {});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(whole.body, "one,two,three");
  EXPECT_FALSE(whole.truncated);
  const auto cut = testing_support::Send(static_cast<int>(opts.port), "GET", "/short", "", {});
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body, "one,");
  EXPECT_TRUE(cut.truncated);
  // HTTP/1.0 has no chunks: the body is sent bare and ends with the connection.
  const auto old =
      testing_support::SendRaw(static_cast<int>(opts.port), "GET /whole HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.status, 200);
  EXPECT_EQ(old.Header("Transfer-Encoding"), "");
  EXPECT_EQ(old.body, "one,two,three");

  const auto sized_whole =
      testing_support::SendRaw(static_cast<int>(opts.port),
                               "GET /sized HTTP/1.1\r\nHost: x\r\n\r\nGET /sized HTTP/1.1\r\n"
                               "Host: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(sized_whole.Header("Content-Length"), "7");
  EXPECT_EQ(sized_whole.Header("Transfer-Encoding"), "");
  // Whole: the connection stays open and the next request is answered on it.
  EXPECT_EQ(sized_whole.body.rfind("one,twoHTTP/1.1 200 OK", 0), 0u) << sized_whole.body;
  const auto oversold =
      testing_support::SendRaw(static_cast<int>(opts.port),
                               "GET /oversold HTTP/1.1\r\nHost: x\r\n\r\nGET /sized "
                               "HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(oversold.Header("Content-Length"), "9");
  EXPECT_EQ(oversold.body, "one,two");  // cut off, and the second request never answered

  EXPECT_TRUE(server.Shutdown(std::chrono::seconds(5)));
  serving.wait();
}

}  // namespace
