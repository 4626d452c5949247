// The request log of the real binary: lines gathered per I/O turn still come out whole, in order,
// and all of them, through a burst of requests and a clean stop.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "tests/support/api.hpp"

namespace {

using testing_support::ApiServer;

struct Burst {
  const char* method;
  const char* path;
  const char* body;
};

TEST(RequestLog, EveryLineOfABurstIsWholeInOrderAndWrittenByTheCleanStop) {
  ApiServer api;
  const std::string token = api.MerchantToken("log@example.com", "Log Shop");
  // Answers of every kind: success, not found, refused input, no route.
  const std::vector<Burst> kinds = {
      {"GET", "/health", ""},
      {"GET", "/api/v1/products/00000000-0000-0000-0000-000000000001", ""},
      {"POST", "/api/v1/products", "{not json"},
      {"GET", "/api/v1/no-such-route", ""},
      {"GET", "/api/v1/products?page=1&page_size=5", ""},
  };
  constexpr int kClients = 4;
  constexpr int kRequests = 60;
  std::vector<std::thread> clients;
  clients.reserve(kClients);
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      for (int n = 0; n < kRequests; ++n) {
        const Burst& b = kinds[static_cast<size_t>(n) % kinds.size()];
        const std::string id = "burst-" + std::to_string(client) + "-" + std::to_string(n);
        const auto reply = api.Call(b.method, b.path, b.body, token, {{"X-Request-ID", id}});
        EXPECT_NE(reply.status, 0) << id;
      }
    });
  }
  for (auto& t : clients)
    t.join();

  api.Process().Signal(SIGTERM);
  ASSERT_EQ(api.Process().WaitExit(), 0) << api.Process().Stderr();

  // Each client's requests were sent one after another: their lines follow the same order.
  std::map<int, int> next;
  int seen = 0;
  bool exited_after = false;
  std::istringstream out(api.Process().Stdout());
  for (std::string line; std::getline(out, line);) {
    if (line.find("\"message\":\"Server exited properly\"") != std::string::npos) {
      exited_after = seen == kClients * kRequests;
      continue;
    }
    if (line.find("\"request_id\":\"burst-") == std::string::npos)
      continue;
    boost::system::error_code ec;
    const auto v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << "not a whole line: " << line;
    int client = -1;
    int n = -1;
    const std::string id(v.at("request_id").as_string());
    ASSERT_EQ(std::sscanf(id.c_str(), "burst-%d-%d", &client, &n), 2) << line;
    const std::string message(v.at("message").as_string());
    if (message.rfind('[', 0) != 0)
      continue;  // a handler's own line about the request, not the request's line
    const Burst& b = kinds[static_cast<size_t>(n) % kinds.size()];
    EXPECT_NE(message.find(std::string(b.method) + " " + b.path + " "), std::string::npos) << line;
    EXPECT_EQ(n, next[client]++) << line;
    ++seen;
  }
  EXPECT_EQ(seen, kClients * kRequests);
  EXPECT_TRUE(exited_after) << "the last line comes after every request's line";
}

// Every line a request makes names it: the stock moves an order makes, logged once its
// transaction has committed, and a refused token among them.
TEST(RequestLog, LinesOfARequestCarryItsId) {
  ApiServer api;
  const std::string token = api.MerchantToken("log-ids@example.com", "Log Ids Shop");
  const auto product = api.Call("POST", "/api/v1/products",
                                R"({"name":"Lamp","price":9,"stock_quantity":4})", token);
  ASSERT_EQ(product.status, 201) << product.body;
  const std::string id(product.json.at("data").at("id").as_string());
  const auto order = api.Call("POST", "/api/v1/orders",
                              R"({"customer_name":"Ola","items":[{"product_id":")" + id +
                                  R"(","quantity":1,"unit_price":9}]})",
                              token, {{"X-Request-ID", "reserving-order"}});
  ASSERT_EQ(order.status, 201) << order.body;
  const std::string order_id(order.json.at("data").at("id").as_string());
  ASSERT_EQ(api.Call("PATCH", "/api/v1/orders/" + order_id + "/status", R"({"status":"CANCELLED"})",
                     token, {{"X-Request-ID", "releasing-order"}})
                .status,
            200);
  EXPECT_EQ(
      api.Call("GET", "/api/v1/products", "", "not-a-token", {{"X-Request-ID", "refused-token"}})
          .status,
      401);
  api.Process().Signal(SIGTERM);
  ASSERT_EQ(api.Process().WaitExit(), 0) << api.Process().Stderr();

  const struct {
    const char* message;  // the start of the line's message
    const char* also;     // and a text it holds
    const char* request_id;
  } expected[] = {
      {"Stock reserved for order", "", "reserving-order"},
      {"Stock log: product=", "reason=reserve", "reserving-order"},
      {"Stock log: product=", "reason=release", "releasing-order"},
      {"Stock released for order", "", "releasing-order"},
      {"Invalid token", "", "refused-token"},
  };
  std::map<std::string, int> found;
  std::istringstream out(api.Process().Stdout());
  for (std::string line; std::getline(out, line);) {
    boost::system::error_code ec;
    const auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object())
      continue;
    const std::string message(v.at("message").as_string());
    for (const auto& e : expected) {
      if (!message.starts_with(e.message) || message.find(e.also) == std::string::npos)
        continue;
      ++found[std::string(e.message) + e.also];
      const auto* request_id = v.as_object().if_contains("request_id");
      EXPECT_TRUE(request_id != nullptr && *request_id == e.request_id) << line;
    }
  }
  for (const auto& e : expected)
    EXPECT_GT(found[std::string(e.message) + e.also], 0) << "no line starts with " << e.message;
}

}  // namespace
