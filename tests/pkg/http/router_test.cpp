/*
 * Drives whole requests through a router without a network: matching, redirects, the chain of
 * steps, traffic counts and the debug listing. A shared fixture registers the routes along with
 * steps that write to a trace, and each request then runs to its end on its own event loop. Tests
 * compare the answer with the expected one and read the trace to see which steps ran. The trace
 * grows across requests, so a test that sends several must clear it in between.
 */
#include <gtest/gtest.h>

#include <map>

#include <boost/asio/io_context.hpp>

#include "pkg/context/run.hpp"
#include "pkg/http/router.hpp"

namespace {

using http::Ctx;

// Runs one request through the router and gives back the answer and what ran.
struct Served {
  http::Response resp;
  std::vector<std::pair<std::string, std::string>> params;
};

Served Serve(const http::Router& router, const std::string& method, const std::string& path,
             const std::string& query = "") {
  boost::asio::io_context io;
  http::Request req;
  req.method = method;
  req.path = path;
  req.raw_query = query;
  Ctx c(req, context::Context::Background());
  context::RunSync(io, router.Serve(c));
  // The context is local to this call, so the response and parameters are copied out before it
  // goes.
  return Served{c.resp, c.params};
}

http::HandlerFunc Answer(std::string text) {
  // The coroutine reads the text through the closure and not from its own frame, so the handler
  // must outlive every run of it.
  return [text = std::move(text)](Ctx& c) -> Task<void> {
    std::string body = text;
    for (const auto& [k, v] : c.params)
      body.append(" ").append(k).append("=").append(v);
    c.Write(200, "text/plain", body);
    co_return;
  };
}

// Holds the router and the trace its steps append to. The steps capture this, so they are tied to
// the fixture object that registered them.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : router_(false) {
    router_.Use([this](Ctx& c) -> Task<void> {
      trace_.push_back("global-before");
      // Waits for the rest of the chain, which puts the second entry after everything that follows
      // this step.
      co_await c.Next();
      trace_.push_back("global-after");
    });
    router_.Root().GET("/health", "HealthCheck", Answer("health"));
    auto api = router_.Group("/api/v1");
    auto products = api.Group(
        "/products", {[this](Ctx& c) -> Task<void> {
          // This step never calls Next, yet the handler still runs after it returns; only an abort
          // keeps the chain from going on.
          trace_.push_back("auth");
          if (c.Header("Authorization") == std::nullopt && c.req.path.ends_with("secret")) {
            c.AbortWith(401, "text/plain", "no");
          }
          co_return;
        }});
    products.GET("", "ListProducts", Answer("list"));
    products.POST("", "CreateProduct", Answer("create"));
    products.GET("/:id", "GetProduct", Answer("get"));
    // Registered after /:id on purpose for the matching test: low-stock must win because it is
    // fixed, not because it came first.
    products.GET("/low-stock", "GetLowStockProducts", Answer("low"));
    products.POST("/:id/image", "UploadProductImage", Answer("image"));
    products.GET("/x/secret", "Secret", Answer("secret"));
    api.PATCH("/inventory/:productId", "UpdateStock", Answer("stock"));
    // The catch-all value keeps its leading slash, so /uploads/products/a.jpg gives
    // filepath=/products/a.jpg.
    router_.Group("/uploads").GET("/*filepath", "static", Answer("file"));
  }

  http::Router router_;
  std::vector<std::string> trace_;
};

TEST_F(RouterTest, MatchesFixedSegmentsBeforeParameters) {
  // A known path with the wrong method answers 404, just like an unknown path. A parameter covers
  // a single segment, so /products/a/b does not match /:id.
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/health", 200, "health"},
      {"GET", "/api/v1/products", 200, "list"},
      {"POST", "/api/v1/products", 200, "create"},
      {"GET", "/api/v1/products/low-stock", 200, "low"},
      {"GET", "/api/v1/products/abc-123", 200, "get id=abc-123"},
      {"POST", "/api/v1/products/p1/image", 200, "image id=p1"},
      {"PATCH", "/api/v1/inventory/p9", 200, "stock productId=p9"},
      {"GET", "/uploads/products/a.jpg", 200, "file filepath=/products/a.jpg"},
      {"DELETE", "/health", 404, "404 page not found"},
      {"GET", "/nothing", 404, "404 page not found"},
      {"GET", "/api/v1/products/a/b", 404, "404 page not found"},
      {"PUT", "/api/v1/products", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    const auto got = Serve(router_, c.method, c.path);
    EXPECT_EQ(got.resp.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(got.resp.body, c.body) << c.method << " " << c.path;
  }
  EXPECT_EQ(Serve(router_, "GET", "/nothing").resp.headers.Get("Content-Type"), "text/plain");
}

TEST_F(RouterTest, TrailingSlashRedirectsWithoutRunningTheChain) {
  auto get = Serve(router_, "GET", "/api/v1/products/", "page=2");
  EXPECT_EQ(get.resp.status, 301);
  EXPECT_EQ(get.resp.headers.Get("Location"), "/api/v1/products?page=2");
  auto post = Serve(router_, "POST", "/api/v1/products/");
  // 307 makes the client repeat the same method and body, whereas 301 is used for GET.
  EXPECT_EQ(post.resp.status, 307);
  EXPECT_EQ(post.resp.body, "");
  EXPECT_EQ(Serve(router_, "GET", "/health/").resp.status, 301);
  EXPECT_EQ(Serve(router_, "GET", "/api/v1/products/low-stock/").resp.headers.Get("Location"),
            "/api/v1/products/low-stock");
  // What the client sent never becomes markup in the body nor a second header line.
  auto hostile = Serve(router_, "GET", "/api/v1/products/\"><b>\r\nSet-Cookie: x/", "q=<i>");
  // Without its final slash this path fits /:id, so it is redirected. The line break and markup
  // characters in the path are percent-encoded; the query goes into Location as sent and is
  // HTML-escaped only in the body.
  EXPECT_EQ(hostile.resp.status, 301);
  EXPECT_EQ(hostile.resp.headers.Get("Location"),
            "/api/v1/products/%22%3E%3Cb%3E%0D%0ASet-Cookie:%20x?q=<i>");
  EXPECT_EQ(hostile.resp.body,
            "<a href=\"/api/v1/products/%22%3E%3Cb%3E%0D%0ASet-Cookie:%20x?q=&lt;i&gt;\">Moved "
            "Permanently</a>.\n\n");
  // None of the redirects above ran even the router-wide step.
  EXPECT_TRUE(trace_.empty());
}

TEST_F(RouterTest, StepsRunInOrderAndAbortStopsTheRest) {
  Serve(router_, "GET", "/api/v1/products");
  EXPECT_EQ(trace_, (std::vector<std::string>{"global-before", "auth", "global-after"}));
  trace_.clear();
  auto refused = Serve(router_, "GET", "/api/v1/products/x/secret");
  EXPECT_EQ(refused.resp.status, 401);
  EXPECT_EQ(refused.resp.body, "no");
  // The same trace as for the allowed request: the abort skips the handler, but the outer step,
  // already waiting in Next, still finishes.
  EXPECT_EQ(trace_, (std::vector<std::string>{"global-before", "auth", "global-after"}));
  trace_.clear();
  // A miss still runs the router's own steps, then answers 404.
  Serve(router_, "GET", "/missing");
  EXPECT_EQ(trace_, (std::vector<std::string>{"global-before", "global-after"}));
}

// Counted under the pattern a request matched and the status class of its answer; anything no
// route took under "unmatched" by method, a made-up method as "other".
TEST_F(RouterTest, CountsEachRequestUnderItsPatternOrAsUnmatched) {
  // The requests to a and b share one pattern and so count as 2. The secret route answers 401 and
  // is counted as 4xx under its own pattern, since it did match. BREW is recorded as other, so
  // invented methods add no new names.
  struct Case {
    const char* method;
    const char* path;
  } requests[] = {
      {"GET", "/api/v1/products/a"},
      {"GET", "/api/v1/products/b"},
      {"GET", "/api/v1/products/x/secret"},
      {"GET", "/api/v1/products/"},  // trailing-slash redirect
      {"GET", "/nothing"},
      {"BREW", "/coffee"},
      {"PATCH", "/api/v1/inventory/p1"},
  };
  for (const auto& r : requests)
    Serve(router_, r.method, r.path);

  std::map<std::string, uint64_t> counted;  // "METHOD pattern class" -> requests
  std::map<std::string, uint64_t> timed;    // "METHOD pattern" -> observations
  for (const auto* t : router_.Traffic()) {
    for (size_t k = 0; k < t->by_class.size(); ++k) {
      // Index k stands for status class k + 1, so index 1 is 2xx. Zero counters are left out,
      // which lets the maps be compared with just the entries that were touched.
      if (const auto n = t->by_class[k].Value())
        counted[t->method + " " + t->pattern + " " + std::to_string(k + 1) + "xx"] = n;
    }
    if (const auto n = t->seconds.Snapshot().count)
      timed[t->method + " " + t->pattern] = n;
  }
  EXPECT_EQ(counted, (std::map<std::string, uint64_t>{
                         {"GET /api/v1/products/:id 2xx", 2},
                         {"GET /api/v1/products/x/secret 4xx", 1},
                         {"GET unmatched 3xx", 1},
                         {"GET unmatched 4xx", 1},
                         {"other unmatched 4xx", 1},
                         {"PATCH /api/v1/inventory/:productId 2xx", 1},
                     }));
  // Timings are not split by status class: GET unmatched has 2 here, the 3xx redirect and the 4xx
  // miss together.
  EXPECT_EQ(timed, (std::map<std::string, uint64_t>{
                       {"GET /api/v1/products/:id", 2},
                       {"GET /api/v1/products/x/secret", 1},
                       {"GET unmatched", 2},
                       {"other unmatched", 1},
                       {"PATCH /api/v1/inventory/:productId", 1},
                   }));
  // Every request has finished, including the aborted and redirected ones, so the gauge must be
  // back at zero.
  EXPECT_EQ(router_.InFlight(), 0);
}

TEST(RouterDebug, PrintsRoutesOnlyInDebugMode) {
  // Both routers write to this one file, so text from the release router would show up next to the
  // debug listing.
  std::FILE* out = std::tmpfile();
  {
    http::Router debug(true, out);
    debug.Root().GET("/health", "HealthCheck", Answer("x"));
    http::Router release(false, out);
    release.Root().GET("/other", "Other", Answer("x"));
  }
  // Moves back to the start, and C also requires a reposition or flush when a stream turns from
  // writing to reading.
  ASSERT_EQ(std::fseek(out, 0, SEEK_SET), 0) << "could not rewind the route listing";
  char buf[512] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  // Closing the temporary file also deletes it; the text was copied into the buffer beforehand.
  std::fclose(out);
  const std::string text(buf, n);
  EXPECT_NE(text.find("/health"), std::string::npos);
  EXPECT_NE(text.find("HealthCheck"), std::string::npos);
  EXPECT_EQ(text.find("/other"), std::string::npos);
}

}  // namespace
