// The scale-out layout of scripts/cluster-up as its users meet it: HAProxy in front of two
// instances that share a primary, its streaming replica and Redis. Requests through the proxy
// land on both instances; what one instance writes the other reads; a replica or a Redis that
// stops costs no request.
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "tests/support/api.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

std::string Script(const std::string& name) {
  return std::string(KOVALTA_SOURCE_DIR) + "/scripts/" + name;
}

struct Reply {
  int status = 0;
  boost::json::value json;
  std::string body, head;
};

class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = MakeTempDir();
    ::chmod(dir.c_str(), 0755);  // the databases run as the postgres user
    const std::string out = CommandOutput("KOVALTA_API_BINARY='" KOVALTA_API_BINARY "' " +
                                          Script("cluster-up") + " '" + dir + "' 2>&1");
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos && line.find("_PORT") != std::string::npos)
        ports[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
    }
    if (ports.size() != 8)
      start_failure = "cluster-up did not start:\n" + out;
  }
  // A failure of the suite's set-up would show each test as skipped: each one fails instead.
  void SetUp() override {
    if (!start_failure.empty())
      FAIL() << start_failure;
  }
  static void TearDownTestSuite() {
    CommandOutput(Script("cluster-down") + " '" + dir + "' 2>&1");
    CommandOutput("rm -rf '" + dir + "'");
  }

  static int Port(const std::string& name) { return ports.at(name); }

  // A request from one client address (the proxy passes it on in X-Forwarded-For).
  static Reply Call(int port, const std::string& method, const std::string& path,
                    const std::string& body = "", const std::string& token = "",
                    const std::string& client = "127.0.0.9") {
    std::map<std::string, std::string> headers;
    if (!token.empty())
      headers["Authorization"] = "Bearer " + token;
    if (!body.empty())
      headers["Content-Type"] = "application/json";
    const auto r = Send(port, method, path, body, headers, client);
    Reply out{r.status, nullptr, r.body, r.head};
    boost::system::error_code ec;
    auto parsed = boost::json::parse(r.body, ec);
    if (!ec)
      out.json = std::move(parsed);
    return out;
  }

  // A merchant with a store, signed up through the proxy; each call from an address of its own.
  static std::string Merchant(const std::string& email) {
    static std::atomic<int> next{10};
    auto client = [] { return "127.0.1." + std::to_string(next++); };
    const std::string creds = R"({"email":")" + email + R"(","password":"password123"})";
    const int proxy = Port("PROXY_PORT");
    EXPECT_EQ(Call(proxy, "POST", "/api/v1/auth/signup", creds, "", client()).status, 201);
    const auto login = Call(proxy, "POST", "/api/v1/auth/login", creds, "", client());
    const std::string token = Str(login.json, "data.access_token");
    EXPECT_EQ(Call(proxy, "POST", "/api/v1/setup/store", R"({"name":"Shop","currency":"EUR"})",
                   token, client())
                  .status,
              201);
    return Str(Call(proxy, "POST", "/api/v1/auth/login", creds, "", client()).json,
               "data.access_token");
  }

  // Which instance answered: each logs its requests with the client's address.
  static int LoggedRequests(const std::string& instance, const std::string& needle) {
    const std::string log = ReadFile(dir + "/" + instance + "/log");
    int n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
      ++n;
    return n;
  }

  static std::string dir;
  static std::map<std::string, int> ports;
  static inline std::string start_failure;
};
std::string ClusterTest::dir;
std::map<std::string, int> ClusterTest::ports;

TEST_F(ClusterTest, OneClientsLimitIsSharedByBothInstances) {
  const std::string client = "127.0.2.61";
  int refused = 0;
  for (int i = 0; i < 61; ++i) {
    // The client names another address each time: the proxy's own line names the real one.
    const auto r = Send(Port("PROXY_PORT"), "GET", "/health", "",
                        {{"X-Forwarded-For", "203.0.113." + std::to_string(i)}}, client);
    if (r.status == 429)
      ++refused;
    else
      EXPECT_EQ(r.status, 200);
  }
  EXPECT_EQ(refused, 1);
  // The proxy spread them over both instances, each of which saw the client's own address.
  EXPECT_GT(LoggedRequests("api1", "[" + client + "]"), 10);
  EXPECT_GT(LoggedRequests("api2", "[" + client + "]"), 10);
}

// Each instance's figures are on a loopback port of its own; the proxy passes /metrics on to an
// instance's public port, which answers it as any unknown path.
TEST_F(ClusterTest, MetricsAreOnEachInstancesOwnPortNeverBehindTheProxy) {
  const auto unknown = Send(Port("PROXY_PORT"), "GET", "/no/such/metrics");
  ASSERT_EQ(unknown.status, 404);
  for (int i = 0; i < 2; ++i) {
    const auto r = Send(Port("PROXY_PORT"), "GET", "/metrics");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, unknown.body);
  }
  for (const char* instance : {"API1_METRICS_PORT", "API2_METRICS_PORT"}) {
    const auto r = Send(Port(instance), "GET", "/metrics", "", {}, "127.0.0.1");
    EXPECT_EQ(r.status, 200) << instance;
    EXPECT_NE(r.body.find("# TYPE kovalta_http_requests_total counter"), std::string::npos)
        << instance;
  }
}

TEST_F(ClusterTest, OrdersOverBothInstancesKeepStockAndNumbering) {
  const std::string token = Merchant("cluster-orders@example.com");
  const int proxy = Port("PROXY_PORT");
  const auto product = Call(proxy, "POST", "/api/v1/products",
                            R"({"name":"Mug","price":8,"stock_quantity":15})", token, "127.0.3.1");
  ASSERT_EQ(product.status, 201) << product.body;
  const std::string id = Str(product.json, "data.id");

  std::vector<std::thread> clients;
  clients.reserve(20);
  std::vector<Reply> answers(20);
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back([&, i] {
      answers[static_cast<size_t>(i)] = Call(proxy, "POST", "/api/v1/orders",
                                             R"({"customer_name":"C","items":[{"product_id":")" +
                                                 id + R"(","quantity":1,"unit_price":8}]})",
                                             token, "127.0.3." + std::to_string(10 + i));
    });
  }
  for (auto& t : clients)
    t.join();
  std::set<std::string> numbers;
  int created = 0;
  for (const auto& a : answers) {
    if (a.status == 201) {
      ++created;
      numbers.insert(Str(a.json, "data.order_number"));
    } else {
      EXPECT_EQ(a.status, 400) << a.body;  // out of stock, nothing else
    }
  }
  EXPECT_EQ(created, 15);
  EXPECT_EQ(numbers.size(), 15u);
  // Numbered 0001..0015 whichever instance took each order.
  for (int n = 1; n <= 15; ++n) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "-%04d", n);
    EXPECT_TRUE(std::any_of(numbers.begin(), numbers.end(), [&](const std::string& s) {
      return s.ends_with(suffix);
    })) << suffix;
  }
  EXPECT_TRUE(Eventually(
      [&] {
        const auto p = Call(proxy, "GET", "/api/v1/products/" + id, "", token, "127.0.3.99");
        return At(p.json, "data.stock_quantity") == boost::json::value(0);
      },
      10s));
}

TEST_F(ClusterTest, WhatOneInstanceWritesTheOtherReads) {
  const std::string token = Merchant("cluster-media@example.com");
  const auto product = Call(Port("API1_PORT"), "POST", "/api/v1/products",
                            R"({"name":"Vase","price":20})", token, "127.0.4.1");
  ASSERT_EQ(product.status, 201) << product.body;
  const std::string id = Str(product.json, "data.id");
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "vase-pixels";
  const auto up = Send(
      Port("API1_PORT"), "POST", "/api/v1/products/" + id + "/image",
      "--B\r\nContent-Disposition: form-data; name=\"image\"; filename=\"v.png\""
      "\r\nContent-Type: image/png\r\n\r\n" +
          png + "\r\n--B--\r\n",
      {{"Authorization", "Bearer " + token}, {"Content-Type", "multipart/form-data; boundary=B"}},
      "127.0.4.2");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_TRUE(Eventually(
      [&] {
        const auto p =
            Call(Port("API2_PORT"), "GET", "/api/v1/products/" + id, "", token, "127.0.4.3");
        return p.status == 200 && At(p.json, "data.images").is_array();
      },
      10s));
  const auto image = Send(Port("API2_PORT"), "GET", "/uploads/products/" + id + ".png");
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.body, png);
}

TEST_F(ClusterTest, AReplicaOrARedisThatStopsCostsNoRequest) {
  const std::string token = Merchant("cluster-faults@example.com");
  const int proxy = Port("PROXY_PORT");
  auto read_all = [&](const std::string& client_prefix) {
    for (int i = 0; i < 20; ++i) {
      const std::string client = client_prefix + std::to_string(i);
      const auto list = Call(proxy, "GET", "/api/v1/products", "", token, client);
      ASSERT_EQ(list.status, 200) << list.body;
      ASSERT_EQ(Call(proxy, "GET", "/api/v1/dashboard", "", token, client).status, 200);
    }
  };
  CommandOutput(Script("pg-stop") + " '" + dir + "/replica' 2>&1");
  read_all("127.0.5.");
  CommandOutput("kill $(cat '" + dir + "/redis.pid')");
  read_all("127.0.6.");
  EXPECT_EQ(
      Call(proxy, "POST", "/api/v1/products", R"({"name":"Jug","price":5})", token, "127.0.6.100")
          .status,
      201);
}

}  // namespace
