/*
 * Tests which address a request is counted under, how the rate limiter counts, and how the
 * middleware behaves as a chain. A request's address comes from its peer or, behind a trusted
 * proxy, from the forwarding headers; ClientKey then reduces it to the key of one client. The
 * limiter tests with a clock of their own move time by assignment, while the router tests run on
 * real time and rely on finishing within a minute. ChainTest registers recovery, CORS, logging and
 * limiting in that order, and its tests show through the log and the answers which layer replied.
 */
#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/io_context.hpp>

#include "internal/middleware/middleware.hpp"
#include "pkg/context/run.hpp"
#include "pkg/http/router.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The list has to be a valid one, as the result is dereferenced at once; bad lists are given to
// Parse directly. An empty list is valid and trusts nobody.
std::shared_ptr<const http::TrustedProxies> Trusted(const std::string& list) {
  return std::make_shared<const http::TrustedProxies>(*http::TrustedProxies::Parse(list));
}

TEST(RateLimiter, RollingWindowPerClient) {
  Clock::time_point now{std::chrono::seconds(1000)};
  // The clock reads the local variable by reference, so assigning to now moves the limiter's time.
  auto limiter = std::make_shared<middleware::RateLimiter>(Trusted(""), [&now] { return now; });
  const Clock::time_point first = now;
  // Sixty requests, 100 ms apart, fill the window: the first at 0 s, the last at 5.9 s.
  for (int i = 0; i < 60; ++i) {
    EXPECT_TRUE(limiter->Allow("1.1.1.1")) << i;
    now += std::chrono::milliseconds(100);
  }
  EXPECT_FALSE(limiter->Allow("1.1.1.1"));
  EXPECT_TRUE(limiter->Allow("2.2.2.2"));  // another client has its own window
  // Refusals do not extend the wait: once the oldest admitted request is 60 s old, one passes.
  now = first + std::chrono::seconds(60) - std::chrono::milliseconds(1);
  EXPECT_FALSE(limiter->Allow("1.1.1.1"));
  // Only the first request has left the window by now. The second is 59.9 s old, so there is room
  // for one and the next is refused.
  now = first + std::chrono::seconds(60);
  EXPECT_TRUE(limiter->Allow("1.1.1.1"));
  EXPECT_FALSE(limiter->Allow("1.1.1.1"));
  // Clients idle for a whole window are forgotten.
  EXPECT_EQ(limiter->Clients(), 2u);
  // The other clients are dropped when a later request arrives, which is why one from a third
  // client comes before the count.
  now += std::chrono::minutes(5);
  EXPECT_TRUE(limiter->Allow("3.3.3.3"));
  EXPECT_EQ(limiter->Clients(), 1u);
}

TEST(ClientIP, ForwardingHeadersOnlyFromTrustedProxies) {
  const auto trusted = Trusted("10.0.0.0/8, 192.168.1.1, ::1");
  // A null pointer means that the header is not sent at all.
  struct Case {
    const char* peer;
    const char* xff;
    const char* real_ip;
    const char* want;
  } cases[] = {
      {"203.0.113.5", "1.2.3.4", nullptr, "203.0.113.5"},  // untrusted peer
      {"10.1.2.3", "1.2.3.4", nullptr, "1.2.3.4"},
      {"10.1.2.3", "9.9.9.9, 1.2.3.4, 10.0.0.7", nullptr, "1.2.3.4"},  // right-most untrusted
      {"10.1.2.3", "10.0.0.1, 192.168.1.1", nullptr, "10.0.0.1"},      // all trusted: left-most
      {"10.1.2.3", "junk", "5.6.7.8", "5.6.7.8"},                      // bad XFF entry: X-Real-IP
      {"10.1.2.3", nullptr, nullptr, "10.1.2.3"},
      {"::1", "2001:db8::1", nullptr, "2001:db8::1"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.peer_address = c.peer;
    if (c.xff)
      req.headers.Add("X-Forwarded-For", c.xff);
    if (c.real_ip)
      req.headers.Add("X-Real-IP", c.real_ip);
    EXPECT_EQ(http::ClientIP(req, *trusted), c.want) << c.peer << " " << (c.xff ? c.xff : "");
  }
  // A proxy that adds its entry as a line of its own: the client's line is only the start.
  http::Request two_lines;
  two_lines.peer_address = "10.1.2.3";
  two_lines.headers.Add("X-Forwarded-For", "6.6.6.6");  // what the client claims
  // The lower-case name has to count as the same header. If only the first line were read, the
  // answer would be 6.6.6.6.
  two_lines.headers.Add("x-forwarded-for", "1.2.3.4");  // what the proxy saw
  EXPECT_EQ(http::ClientIP(two_lines, *trusted), "1.2.3.4");
  EXPECT_FALSE(http::TrustedProxies::Parse("10.0.0.0/33"));
  EXPECT_FALSE(http::TrustedProxies::Parse("not-an-ip"));
  EXPECT_TRUE(Trusted("")->Empty());
}

TEST(ClientKey, IPv6ByItsSlash64AndIPv4ByItsAddress) {
  // An IPv4 address mapped into IPv6 gets the same key as its plain form, so a client cannot count
  // twice by using both. Other IPv6 addresses keep their first four groups, in lower case. An
  // address with a zone, like text that is no address, has no key.
  struct Case {
    const char* ip;
    std::optional<std::string> want;
  } cases[] = {
      {"198.51.100.7", "198.51.100.7"},
      {"::ffff:198.51.100.7", "198.51.100.7"},
      {"::FFFF:10.0.0.1", "10.0.0.1"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"fe80::1%eth0", std::nullopt},
      {"junk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(http::ClientKey(c.ip), c.want) << c.ip;
}

// An IPv6 host may take a new address of its /64 for every request: the /64 is one client. IPv4
// addresses stay clients of their own, however close.
TEST(RateLimiter, AnIPv6ClientIsCountedByItsSlash64) {
  Clock::time_point now{std::chrono::seconds(1000)};
  auto limiter = std::make_shared<middleware::RateLimiter>(Trusted(""), [&now] { return now; });
  // The clock stands still, so these requests share one window. The IPv6 ones use up the 60 of a
  // single /64, while each IPv4 address uses one of its own 60.
  for (int i = 1; i <= 60; ++i) {
    EXPECT_TRUE(limiter->Allow("2001:db8:1:2::" + std::to_string(i))) << i;
    EXPECT_TRUE(limiter->Allow("198.51.100." + std::to_string(i))) << i;
  }
  EXPECT_FALSE(limiter->Allow("2001:db8:1:2:ffff:ffff:ffff:ffff"));
  EXPECT_FALSE(limiter->Allow("2001:db8:1:2::1"));
  EXPECT_TRUE(limiter->Allow("2001:db8:1:3::1"));  // the next /64 is another client
  EXPECT_TRUE(limiter->Allow("198.51.100.61"));
  // This is only the second request from this address.
  EXPECT_TRUE(limiter->Allow("198.51.100.1"));
}

// The proxy's own requests (health checks) pass uncounted; its clients are limited each.
TEST(RateLimiter, TheTrustedProxyItselfIsNoClient) {
  boost::asio::io_context io;
  auto limiter = std::make_shared<middleware::RateLimiter>(Trusted("127.0.0.1"));
  http::Router router(false);
  router.Use(limiter->Handler());
  router.Root().GET("/health", "Health", [](http::Ctx& c) -> Task<void> {
    c.Write(200, "text/plain", "ok");
    co_return;
  });
  // Sends one request from the proxy's address and returns the status. Without a forwarded address
  // the request is the proxy's own.
  auto status = [&](const char* forwarded_for) {
    http::Request req;
    req.method = "GET";
    req.path = "/health";
    req.peer_address = "127.0.0.1";
    if (forwarded_for != nullptr)
      req.headers.Add("X-Forwarded-For", forwarded_for);
    http::Ctx c(req, context::Context::Background());
    context::RunSync(io, router.Serve(c));
    return c.resp.status;
  };
  // 200 is well above the limit of 60, so these would be refused if the proxy were counted.
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(status(nullptr), 200) << i;
  int refused = 0;
  // Of 61 requests for one forwarded client 60 pass, which leaves exactly one 429.
  for (int i = 0; i < 61; ++i)
    refused += status("198.51.100.7") == 429 ? 1 : 0;
  EXPECT_EQ(refused, 1);
}

// Runs requests through the full chain with the log kept in a temporary file. Each test has its
// own router and limiter, so the count of requests starts from zero.
class ChainTest : public ::testing::Test {
 protected:
  ChainTest() : out_(std::tmpfile()), log_(logger::kInfo, out_), router_(false) {
    auto trusted = Trusted("");
    // The order matters, as the first one added is the outermost. CORS stands outside the logger,
    // so preflight answers leave no log line; the logger stands outside the limiter, so refusals
    // do.
    router_.Use(middleware::Recovery(true));
    router_.Use(middleware::CORSMiddleware({}));
    router_.Use(middleware::RequestLogger(log_, trusted));
    router_.Use(std::make_shared<middleware::RateLimiter>(trusted)->Handler());
    router_.Root().GET("/boom", "Boom", [](http::Ctx&) -> Task<void> {
      // The co_return after the throw is never reached, but it makes the lambda a coroutine, so
      // the exception arises while the handler runs inside the chain and not when it is called.
      throw std::runtime_error("handler exploded");
      co_return;
    });
    router_.Root().GET("/reset", "Reset", [](http::Ctx&) -> Task<void> {
      // Apart from the route this handler differs from /boom only in its text, and that text is
      // what marks the error as a broken connection.
      throw std::runtime_error("write tcp: Connection reset by peer");
      co_return;
    });
    router_.Root().GET("/ok", "Ok", [](http::Ctx& c) -> Task<void> {
      c.Write(200, "text/plain", "fine");
      co_return;
    });
  }
  ~ChainTest() override { std::fclose(out_); }

  // Each call has its own io_context and request, but the router and its limiter stay, so calls
  // within a test add up for 127.0.0.1. The token is sent each time so that a crash report has
  // something to mask.
  http::Response Serve(const std::string& method, const std::string& path) {
    boost::asio::io_context io;
    http::Request req;
    req.method = method;
    req.path = path;
    req.peer_address = "127.0.0.1";
    req.headers.Add("Authorization", "Bearer secret-token");
    http::Ctx c(req, context::Context::Background());
    context::RunSync(io, router_.Serve(c));
    return c.resp;
  }
  // Returns the whole log so far, not just what is new. The flush brings out what is still
  // buffered, and reading to the end leaves the position where the next line is appended.
  std::string Logged() {
    std::fflush(out_);
    if (std::fseek(out_, 0, SEEK_SET) != 0) {
      ADD_FAILURE() << "could not rewind the captured log";
      return {};
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0)
      text.append(buf, n);
    return text;
  }

  // Has to stay declared before log_, which is constructed from it; members are initialised in the
  // order of declaration.
  std::FILE* out_;
  logger::Logger log_;
  http::Router router_;
};

TEST_F(ChainTest, CrashAnswers500WithoutBodyOrLogLineAndServingGoesOn) {
  ::testing::internal::CaptureStderr();
  const auto crashed = Serve("GET", "/boom");
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(crashed.status, 500);
  EXPECT_EQ(crashed.body, "");
  EXPECT_NE(report.find("handler exploded"), std::string::npos);
  // The header's name stays in the report for diagnosis while its value is replaced.
  EXPECT_NE(report.find("Authorization: *"), std::string::npos) << report;
  EXPECT_EQ(report.find("secret-token"), std::string::npos);
  // The exception passes through the request logger on its way to the recovery layer, so no
  // request line is written.
  EXPECT_EQ(Logged(), "");

  const auto next = Serve("GET", "/ok");
  EXPECT_EQ(next.status, 200);
  // The closing parenthesis belongs to the raw string; the text searched for ends with the space
  // after 200.
  EXPECT_NE(Logged().find(R"("message":"[127.0.0.1] GET /ok 200 )"), std::string::npos) << Logged();
}

TEST_F(ChainTest, BrokenConnectionGetsAShortReportAndNoStatus) {
  ::testing::internal::CaptureStderr();
  const auto resp = Serve("GET", "/reset");
  const std::string report = ::testing::internal::GetCapturedStderr();
  // No answer is started, since the peer that would read it is gone.
  EXPECT_FALSE(resp.written);
  EXPECT_NE(report.find("broken connection"), std::string::npos);
}

TEST_F(ChainTest, OptionsIsAnsweredByCorsAlone) {
  // The path has no route in this router, yet the answer is 204: CORS replies before the route
  // matters.
  const auto resp = Serve("OPTIONS", "/api/v1/orders");
  EXPECT_EQ(resp.status, 204);
  EXPECT_EQ(resp.body, "");
  EXPECT_EQ(resp.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(resp.headers.Get("Access-Control-Allow-Methods"),
            "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(Logged(), "");
}

TEST_F(ChainTest, SixtyFirstRequestIsRefusedAndLogged) {
  for (int i = 0; i < 60; ++i)
    ASSERT_EQ(Serve("GET", "/ok").status, 200);
  // The path has no route either, but the limiter answers first, so the status is 429 and not 404.
  const auto refused = Serve("GET", "/nothing-here");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(
      refused.body,
      R"({"success":false,"error":{"code":"resource_exhausted","message":"Rate limit exceeded"}})");
  EXPECT_NE(Logged().find(R"([127.0.0.1] GET /nothing-here 429 )"), std::string::npos);
}

}  // namespace
