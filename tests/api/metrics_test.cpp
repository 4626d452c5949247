// GET /metrics as a scraper sees it, on the metrics listener of its own: figures that move by
// exactly the traffic made, the endpoint hidden from peers outside metrics_allow, and never
// answered on the public port.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "tests/support/api.hpp"

namespace {

using testing_support::ApiServer;
using testing_support::Send;
using testing_support::Str;

// Series (name and labels, as written) to value.
using Scraped = std::map<std::string, double>;

class MetricsTest : public ::testing::Test {
 protected:
  // The default metrics_allow (loopback 127.0.0.1 and ::1); every other loopback address the
  // test client uses is outside it. Forwarding headers from loopback are believed, so a refused
  // peer can claim to be 127.0.0.1.
  static void SetUpTestSuite() {
    server = new ApiServer("[app]\ntrusted_proxies = 127.0.0.0/8\n");
    token = server->MerchantToken("metrics@example.com", "Metrics Shop");
  }
  static void TearDownTestSuite() { delete server; }

  static testing_support::HttpReply ScrapeReply(const std::string& source = "127.0.0.1",
                                                const std::map<std::string, std::string>& h = {}) {
    return Send(server->MetricsPort(), "GET", "/metrics", "", h, source);
  }

  static Scraped Scrape() {
    const auto r = ScrapeReply();
    EXPECT_EQ(r.status, 200) << r.body;
    Scraped out;
    std::istringstream lines(r.body);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line.front() == '#')
        continue;
      const size_t space = line.rfind(' ');
      out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return out;
  }

  // A series absent from a scrape has not moved from zero.
  static double Get(const Scraped& s, const std::string& series) {
    const auto it = s.find(series);
    return it == s.end() ? 0 : it->second;
  }

  static inline ApiServer* server = nullptr;
  static inline std::string token;
};

std::string Requests(const std::string& route, const std::string& method,
                     const std::string& status) {
  return "kovalta_http_requests_total{route=\"" + route + "\",method=\"" + method + "\",status=\"" +
         status + "\"}";
}

TEST_F(MetricsTest, FiguresMoveByExactlyTheRequestsMade) {
  const auto created =
      server->Call("POST", "/api/v1/products",
                   R"({"name":"Lamp","sku":"LAMP-1","price":12.5,"stock_quantity":10})", token);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = Str(created.json, "data.id");

  const Scraped before = Scrape();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(server->Call("GET", "/api/v1/products/" + id, "", token).status, 200);
  EXPECT_EQ(server->Call("GET", "/api/v1/products/00000000-0000-4000-8000-000000000000", "", token)
                .status,
            404);
  EXPECT_EQ(server->Call("GET", "/no/such/path").status, 404);
  const auto order = server->Call("POST", "/api/v1/orders",
                                  R"({"customer_name":"Bo","items":[{"product_id":")" + id +
                                      R"(","quantity":1,"unit_price":12.5}]})",
                                  token);
  EXPECT_EQ(order.status, 201) << order.body;
  const Scraped after = Scrape();

  auto moved = [&](const std::string& series) { return Get(after, series) - Get(before, series); };
  struct Case {
    std::string series;
    double delta;
  };
  const Case cases[] = {
      {Requests("/api/v1/products/:id", "GET", "2xx"), 3},
      {Requests("/api/v1/products/:id", "GET", "4xx"), 1},
      {Requests("unmatched", "GET", "4xx"), 1},
      {Requests("/api/v1/orders", "POST", "2xx"), 1},
      {Requests("/api/v1/orders", "POST", "4xx"), 0},
      // Scrapes are no traffic of the public port.
      {Requests("/metrics", "GET", "2xx"), 0},
      {"kovalta_http_request_duration_seconds_count{route=\"/api/v1/products/:id\"}", 4},
      {"kovalta_orders_created_total", 1},
      {"kovalta_rate_limit_refused_total", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(moved(c.series), c.delta) << c.series;

  // Buckets add upwards to +Inf, which is the count.
  const std::string bucket =
      "kovalta_http_request_duration_seconds_bucket{route=\"/api/v1/products/:id\",le=\"";
  double last = 0;
  for (const char* le : {"0.0005", "0.001", "0.01", "0.1", "1", "10", "+Inf"}) {
    const double n = Get(after, bucket + le + "\"}");
    EXPECT_GE(n, last) << le;
    last = n;
  }
  EXPECT_EQ(
      last,
      Get(after, "kovalta_http_request_duration_seconds_count{route=\"/api/v1/products/:id\"}"));
  EXPECT_GT(moved("kovalta_http_request_duration_seconds_sum{route=\"/api/v1/products/:id\"}"), 0);

  // The order's transaction waited for a connection; the product reads went down a pipeline.
  EXPECT_GE(moved("kovalta_db_pool_wait_seconds_count"), 1);
  EXPECT_EQ(Get(after, "kovalta_db_pool_wait_seconds_bucket{le=\"+Inf\"}"),
            Get(after, "kovalta_db_pool_wait_seconds_count"));
  EXPECT_GE(moved("kovalta_db_pipeline_statements_total"), 3);
  for (const char* gauge :
       {"kovalta_db_pool_open_connections", "kovalta_db_pool_idle_connections",
        "kovalta_db_pool_in_use_connections", "kovalta_db_pool_waiters",
        "kovalta_db_pool_pipelines", "kovalta_db_pipeline_depth", "kovalta_db_pipeline_syncs_total",
        "kovalta_db_transaction_retries_total", "kovalta_cpu_pool_queued_jobs"}) {
    EXPECT_TRUE(after.contains(gauge)) << gauge;
  }
  EXPECT_GE(Get(after, "kovalta_db_pool_open_connections"), 1);
  EXPECT_EQ(Get(after, "kovalta_db_pool_open_connections"),
            Get(after, "kovalta_db_pool_idle_connections") +
                Get(after, "kovalta_db_pool_in_use_connections"));
  // Nothing runs on the public port: the scrape is not one of its requests.
  EXPECT_EQ(Get(after, "kovalta_http_requests_in_flight"), 0);
  EXPECT_GT(Get(after, "kovalta_process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(Get(after, "kovalta_process_open_fds"), 2);
}

TEST_F(MetricsTest, AnswerIsTheTextFormatWithHelpAndType) {
  const auto r = ScrapeReply();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const char* family :
       {"kovalta_http_requests_total counter", "kovalta_http_request_duration_seconds histogram",
        "kovalta_db_pool_wait_seconds histogram", "kovalta_orders_created_total counter"}) {
    EXPECT_NE(r.body.find(std::string("# TYPE ") + family + "\n"), std::string::npos) << family;
  }
  EXPECT_NE(r.body.find("# HELP kovalta_http_requests_total "), std::string::npos);
}

TEST_F(MetricsTest, PeerOutsideTheAllowListGetsTheNotFoundAnswer) {
  const auto unknown = Send(server->MetricsPort(), "GET", "/no/such/metrics", "", {}, "127.0.0.2");
  ASSERT_EQ(unknown.status, 404);
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
  };
  // The peer decides, never what a client says of itself.
  const Case cases[] = {
      {"plain", {}},
      {"claims loopback", {{"X-Forwarded-For", "127.0.0.1"}}},
      {"claims loopback by X-Real-IP", {{"X-Real-IP", "127.0.0.1"}}},
  };
  for (const auto& c : cases) {
    const auto r = ScrapeReply("127.0.0.2", c.headers);
    EXPECT_EQ(r.status, 404) << c.name;
    EXPECT_EQ(r.body, unknown.body) << c.name;
    EXPECT_EQ(r.Header("Content-Type"), unknown.Header("Content-Type")) << c.name;
    EXPECT_EQ(r.body.find("kovalta_"), std::string::npos) << c.name;
  }
}

// The public port has no /metrics: whoever asks, from the allowed address or through the proxy
// naming it, gets what an unknown path gets. The metrics listener answers nothing else.
TEST_F(MetricsTest, PublicPortAnswersMetricsAsAnUnknownPath) {
  const auto unknown = Send(server->Port(), "GET", "/no/such/metrics", "", {}, "127.0.0.1");
  ASSERT_EQ(unknown.status, 404);
  struct Case {
    const char* name;
    int port;
    std::string path;
    std::map<std::string, std::string> headers;
  };
  const Case cases[] = {
      {"public, allowed peer", server->Port(), "/metrics", {}},
      {"public, forwarded for loopback",
       server->Port(),
       "/metrics",
       {{"X-Forwarded-For", "127.0.0.1"}}},
      {"public, trailing slash", server->Port(), "/metrics/", {}},
      {"metrics listener, another path", server->MetricsPort(), "/health", {}},
      {"metrics listener, API path", server->MetricsPort(), "/api/v1/openapi.json", {}},
  };
  for (const auto& c : cases) {
    const auto r = Send(c.port, "GET", c.path, "", c.headers, "127.0.0.1");
    EXPECT_EQ(r.status, 404) << c.name;
    EXPECT_EQ(r.body, unknown.body) << c.name;
    EXPECT_EQ(r.body.find("kovalta_"), std::string::npos) << c.name;
  }
  // Still answered on its own listener.
  EXPECT_EQ(ScrapeReply().status, 200);
}

// An empty [metrics] listen opens no listener at all.
TEST(MetricsListener, EmptyListenTurnsItOff) {
  ApiServer api("[metrics]\nlisten =\n");
  EXPECT_EQ(api.Scrape().status, 0);  // nothing listens there
  EXPECT_EQ(api.Call("GET", "/metrics").status, 404);
  EXPECT_EQ(api.Process().Stdout().find("Serving metrics on"), std::string::npos);
}

TEST_F(MetricsTest, RateLimitRefusalsAreCounted) {
  const double before = Get(Scrape(), "kovalta_rate_limit_refused_total");
  // One client (named by a forwarding header the loopback proxy is trusted for) past its 60.
  const std::map<std::string, std::string> client = {{"X-Forwarded-For", "10.9.9.9"}};
  int refused = 0;
  for (int i = 0; i < 62; ++i) {
    if (server->Call("GET", "/health", "", "", client).status == 429)
      ++refused;
  }
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(Get(Scrape(), "kovalta_rate_limit_refused_total") - before, refused);
}

}  // namespace
