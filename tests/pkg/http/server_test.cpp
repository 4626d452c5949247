#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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

// Sends bytes at about rate bytes a second, in pieces of a tenth of a second's worth; stops early
// when the server closes.
void SendPaced(int fd, const std::string& bytes, size_t rate) {
  const size_t piece = std::max<size_t>(rate / 10, 1);
  auto next = std::chrono::steady_clock::now();
  for (size_t at = 0; at < bytes.size(); at += piece) {
    std::this_thread::sleep_until(next);
    next += std::chrono::milliseconds(100);
    const std::string part = bytes.substr(at, piece);
    if (send(fd, part.data(), part.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(part.size()))
      return;
  }
}

// Everything the server sends until it closes, or until within has passed.
std::string ReadAll(int fd, std::chrono::seconds within) {
  timeval tv{.tv_sec = static_cast<time_t>(within.count()), .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  return out;
}

// A body has no deadline of its own, only a least pace: one that takes longer than the head's
// time but keeps its pace is read whole and handled; one that falls below the pace for a whole
// window, or stops, is answered 408 in the usual error envelope and the connection closed.
TEST(Server, BodiesAreHeldToALeastPaceNotADeadline) {
  boost::asio::io_context io;
  http::Router router(false);
  router.Group("").WithBodyLimit(8 << 20).POST("/echo", "Echo", [](http::Ctx& c) -> Task<void> {
    c.Write(200, "text/plain", std::to_string(c.req.body.size()));
    co_return;
  });
  http::ServerOptions opts = OneThreadOnLoopback();
  opts.read_timeout = std::chrono::seconds(2);
  opts.body_min_rate = 4096;
  opts.body_rate_window = std::chrono::seconds(1);
  http::Server server(io, router, opts);
  ASSERT_TRUE(server.Listen());
  auto serving = std::async(std::launch::async, [&] { server.Serve(); });

  struct Case {
    const char* name;
    size_t length;     // declared
    size_t sent;       // of it, before the client stops
    size_t rate;       // bytes a second
    const char* want;  // the answer's status line and what its body holds
    const char* body;
  } cases[] = {
      // 400 KB at 100 KB/s: twice the head's time, at 25 times the least pace.
      {"steady upload", 400 << 10, 400 << 10, 100 << 10, "HTTP/1.1 200 OK", "409600"},
      {"a trickle", 64 << 10, 64 << 10, 1 << 10, "HTTP/1.1 408 Request Timeout",
       R"({"success":false,"error":{"code":"request_timeout","message":"Request body too slow",)"
       R"("details":"the request body came slower than 4096 bytes a second for 1 s"}})"},
      {"stops half way", 64 << 10, 32 << 10, 64 << 10, "HTTP/1.1 408 Request Timeout",
       R"("message":"Request body too slow")"},
  };
  for (const auto& c : cases) {
    const int fd = testing_support::Connect(static_cast<int>(opts.port));
    ASSERT_GE(fd, 0) << c.name;
    const std::string head =
        "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(c.length) + "\r\n\r\n";
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    SendPaced(fd, std::string(c.sent, 'x'), c.rate);
    const std::string answer = ReadAll(fd, std::chrono::seconds(10));
    close(fd);
    EXPECT_EQ(answer.rfind(c.want, 0), 0u) << c.name << ": " << answer;
    EXPECT_NE(answer.find(c.body), std::string::npos) << c.name << ": " << answer;
    if (std::string_view(c.want).find("408") != std::string_view::npos) {
      EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos) << c.name;
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.name;
    }
  }

  EXPECT_TRUE(server.Shutdown(std::chrono::seconds(5)));
  serving.wait();
}

}  // namespace
