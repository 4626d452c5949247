/*
 * Checks CORS handling at two levels: how a configured origin list is parsed, and which headers a
 * router carrying the middleware puts on its answers. Serve builds a new router for each call,
 * runs one request through it to the end and copies the CORS headers into an Answer, so the cases
 * share no state. The second test sends each pairing of configured list and Origin header as both
 * GET and OPTIONS.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "internal/middleware/middleware.hpp"
#include "pkg/context/run.hpp"
#include "pkg/http/router.hpp"

namespace {

// Compared as one whole string, so the order and spacing of the names count too. It is expected on
// OPTIONS answers.
constexpr const char* kAllowHeaders =
    "Authorization, Content-Type, Idempotency-Key, If-Match, If-None-Match, X-Request-ID";
constexpr const char* kExposeHeaders =
    "ETag, X-Request-ID, Idempotent-Replayed, Retry-After, X-Store-Timezone, "
    "Content-Disposition, RateLimit, RateLimit-Policy";

TEST(CorsOptions, OriginsAreCheckedAtStart) {
  struct Case {
    const char* list;
    std::vector<std::string> origins;  // empty: any origin
  } accepted[] = {
      {"", {}},
      {"*", {}},
      {" * , ", {}},
      {"https://Shop.Example", {"https://shop.example"}},
      {"http://127.0.0.1:5173, https://till.example:8443",
       {"http://127.0.0.1:5173", "https://till.example:8443"}},
      {"http://[::1]:3000", {"http://[::1]:3000"}},
  };
  for (const auto& c : accepted) {
    auto parsed = middleware::CorsOptions::Parse(c.list, 600);
    // ASSERT rather than EXPECT, because the next line dereferences the parsed value.
    ASSERT_TRUE(parsed) << c.list << ": " << parsed.error().Text();
    EXPECT_EQ(parsed->origins, c.origins) << c.list;
  }
  // A single trailing slash already counts as a path, port 0 and 99999 fall outside 1 to 65535,
  // and "*" may not be mixed with a named origin.
  const char* refused[] = {"shop.example",
                           "https://shop.example/",
                           "https://shop.example/app",
                           "ftp://shop.example",
                           "https://",
                           "https://shop.example:0",
                           "https://shop.example:99999",
                           "https://shop.example:",
                           "*, https://shop.example",
                           "https://sh op.example",
                           "null"};
  for (const char* list : refused)
    EXPECT_FALSE(middleware::CorsOptions::Parse(list, 600)) << list;
  // One bad entry fails the whole list, and the message quotes just that entry, trimmed of the
  // space before it.
  EXPECT_EQ(middleware::CorsOptions::Parse("https://a.example, shop", 600).error().Text(),
            R"("shop" is not an origin (scheme://host[:port], nothing after))");
}

struct Answer {
  int status;
  std::map<std::string, std::string> headers;
};

// The origins text has to be one that Parse accepts, since its result is dereferenced directly.
Answer Serve(const std::string& origins, const std::string& method,
             std::optional<std::string> origin) {
  http::Router router(false);
  router.Use(middleware::CORSMiddleware(*middleware::CorsOptions::Parse(origins, 300)));
  // Only GET is registered and this handler writes 200, so the 204 expected for OPTIONS has to
  // come from elsewhere in the chain.
  router.Root().GET("/ok", "Ok", [](http::Ctx& c) -> Task<void> {
    c.Write(200, "text/plain", "fine");
    co_return;
  });
  boost::asio::io_context io;
  http::Request req;
  req.method = method;
  req.path = "/ok";
  req.peer_address = "127.0.0.1";
  // No value means the header is left out altogether, which is a different case from sending the
  // text "null".
  if (origin)
    req.headers.Add("Origin", *origin);
  http::Ctx c(req, context::Context::Background());
  context::RunSync(io, router.Serve(c));
  Answer out{c.resp.status, {}};
  for (const char* name : {"Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
                           "Access-Control-Allow-Headers", "Access-Control-Allow-Methods",
                           "Access-Control-Max-Age", "Access-Control-Expose-Headers", "Vary"}) {
    // Absent headers get no entry, so contains() on the map tells a missing header from an empty
    // one.
    if (auto v = c.resp.headers.Get(name))
      out.headers[name] = std::string(*v);
  }
  return out;
}

// Any origin is answered "*" and never with credentials; named origins are echoed, with
// credentials, and any other origin gets no permission at all.
TEST(Cors, AnyOriginOrTheNamedOnes) {
  const std::string named = "https://shop.example, http://127.0.0.1:5173";
  struct Case {
    std::string origins;
    std::optional<std::string> origin;
    const char* allow_origin;  // nullptr: absent
    bool credentials;
    // True for every row with named origins, even when the origin is refused or missing, because
    // the answer then depends on the Origin header and a cache must keep the variants apart.
    bool vary;
  } cases[] = {
      {"", "https://anyone.example", "*", false, false},
      {"", std::nullopt, "*", false, false},
      {"*", "http://127.0.0.1:9", "*", false, false},
      {named, "https://shop.example", "https://shop.example", true, true},
      {named, "https://SHOP.example", "https://SHOP.example", true, true},
      {named, "http://127.0.0.1:5173", "http://127.0.0.1:5173", true, true},
      {named, "http://127.0.0.1:5174", nullptr, false, true},
      {named, "https://shop.example.evil", nullptr, false, true},
      {named, "null", nullptr, false, true},
      {named, std::nullopt, nullptr, false, true},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "OPTIONS"}) {
      const std::string what = c.origins + " / " + c.origin.value_or("(none)") + " / " + method;
      Answer a = Serve(c.origins, method, c.origin);
      // A refused origin still gets 200 or 204: the refusal shows in the missing headers, not in
      // the status.
      EXPECT_EQ(a.status, std::string(method) == "OPTIONS" ? 204 : 200) << what;
      if (c.allow_origin) {
        // Indexing adds an empty entry when the header is missing, which then fails the
        // comparison. The contains() checks below look at other names, so they are not disturbed.
        EXPECT_EQ(a.headers["Access-Control-Allow-Origin"], c.allow_origin) << what;
      } else {
        EXPECT_FALSE(a.headers.contains("Access-Control-Allow-Origin")) << what;
      }
      if (c.credentials) {
        EXPECT_EQ(a.headers["Access-Control-Allow-Credentials"], "true") << what;
      } else {
        EXPECT_FALSE(a.headers.contains("Access-Control-Allow-Credentials")) << what;
      }
      EXPECT_EQ(a.headers.contains("Vary"), c.vary) << what;
      if (std::string(method) == "OPTIONS") {
        EXPECT_EQ(a.headers["Access-Control-Allow-Headers"], kAllowHeaders) << what;
        EXPECT_EQ(a.headers["Access-Control-Allow-Methods"],
                  "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS")
            << what;
        EXPECT_EQ(a.headers["Access-Control-Max-Age"], "300") << what;
        EXPECT_FALSE(a.headers.contains("Access-Control-Expose-Headers")) << what;
      } else {
        EXPECT_EQ(a.headers["Access-Control-Expose-Headers"], kExposeHeaders) << what;
        EXPECT_FALSE(a.headers.contains("Access-Control-Max-Age")) << what;
      }
    }
  }
}

}  // namespace
