// One merchant's heavy use never takes the service from the others: a burst of changes waits in
// its own store's queue instead of holding the shared connections, and searches over large
// descriptions run on connections of their own.
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/api.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

std::string CreateProduct(ApiServer& api, const std::string& token, const std::string& extra = "") {
  const auto r =
      api.Call("POST", "/api/v1/products",
               R"({"name":"Shelf","price":3,"stock_quantity":1000)" + extra + "}", token);
  EXPECT_EQ(r.status, 201) << r.body;
  return Str(r.json, "data.id");
}

std::string OneLineOrder(const std::string& product) {
  return R"({"customer_name":"Bo","items":[{"product_id":")" + product +
         R"(","quantity":1,"unit_price":3}]})";
}

// Sessions of the server's database waiting for a lock.
int64_t LockWaiters(TestDatabase& db) {
  return db
      .Query(
          "SELECT 1 FROM pg_stat_activity WHERE datname = current_database() AND "
          "wait_event_type = 'Lock' AND state = 'active'")
      .Size();
}

TEST(Tenants, OneStoresBlockedOrdersLeaveTheOtherStoresConnectionsFree) {
  // Fewer connections than one store's burst: without a queue per store, the burst alone would
  // hold every connection while it waits on its product's lock.
  ApiServer api("[database]\nmax_open_conns = 6\nmax_writes_per_store = 2\n");
  const std::string busy = api.MerchantToken("busy@example.com", "Busy Shop");
  const std::string quiet = api.MerchantToken("quiet@example.com", "Quiet Shop");
  const std::string busy_product = CreateProduct(api, busy);
  const std::string quiet_product = CreateProduct(api, quiet);

  PGconn* holder = PQconnectdb(api.Database().Dsn().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, "BEGIN"));
  const std::string lock = "SELECT 1 FROM products WHERE id = '" + busy_product + "' FOR UPDATE";
  PQclear(PQexec(holder, lock.c_str()));

  constexpr int kBurst = 10;
  std::vector<int> statuses(kBurst);
  std::vector<std::thread> burst;
  burst.reserve(kBurst);
  for (int i = 0; i < kBurst; ++i) {
    burst.emplace_back([&, i] {
      statuses[static_cast<size_t>(i)] =
          api.Call("POST", "/api/v1/orders", OneLineOrder(busy_product), busy).status;
    });
  }
  // Only the store's two slots reach the database; the rest wait in its queue.
  EXPECT_TRUE(Eventually([&] { return LockWaiters(api.Database()) == 2; }, 10s));

  const auto other = api.Call("POST", "/api/v1/orders", OneLineOrder(quiet_product), quiet);
  EXPECT_EQ(other.status, 201) << other.body;
  const auto read = api.Call("GET", "/api/v1/products/" + busy_product, "", busy);
  EXPECT_EQ(read.status, 200) << read.body;  // the busy store's reads do not queue
  EXPECT_EQ(LockWaiters(api.Database()), 2);

  PQclear(PQexec(holder, "ROLLBACK"));
  PQfinish(holder);
  for (auto& t : burst)
    t.join();
  for (int status : statuses)
    EXPECT_EQ(status, 201);
  const auto after = api.Call("GET", "/api/v1/products/" + busy_product, "", busy);
  EXPECT_EQ(At(after.json, "data.stock_quantity").as_int64(), 1000 - kBurst);
}

TEST(Tenants, SearchesOverLargeDescriptionsDoNotStallAnotherStoresReads) {
  ApiServer api;
  const std::string attacker = api.MerchantToken("heavy@example.com", "Heavy Shop");
  const std::string other = api.MerchantToken("light@example.com", "Light Shop");

  // The longest description allowed, copied into a large catalogue.
  const std::string longest(10000, 'd');
  const auto too_long =
      api.Call("POST", "/api/v1/products",
               R"({"name":"Big","price":1,"description":")" + longest + R"(d"})", attacker);
  EXPECT_EQ(too_long.status, 400) << too_long.body;
  const std::string big = CreateProduct(api, attacker, R"(,"description":")" + longest + "\"");
  api.Database().Query(R"sql(
      INSERT INTO products (store_id, name, sku, description, price, created_at, updated_at)
      SELECT store_id, name, 'SKU-' || n, description, price, now(), now()
      FROM products, generate_series(1, 3000) AS n
      WHERE id = $1)sql",
                       pg::Args(big));
  api.Call("POST", "/api/v1/orders", OneLineOrder(CreateProduct(api, other)), other);

  // Searches of the longest kind, never matching, so each reads every description in full.
  const std::string needle(100, 'x');
  EXPECT_EQ(api.Call("GET", "/api/v1/products?search=" + needle + "x", "", attacker).status, 400);
  std::atomic<bool> attacking{true};
  std::atomic<int> searches{0};
  std::vector<std::thread> attack;
  attack.reserve(4);
  for (int i = 0; i < 4; ++i) {
    attack.emplace_back([&] {
      while (attacking) {
        api.Call("GET", "/api/v1/products?search=" + needle, "", attacker);
        ++searches;
      }
    });
  }

  // A liveness bound, far above a normal answer: when the searches held the shared connections,
  // these reads failed only after the 30 s request deadline.
  const auto until = std::chrono::steady_clock::now() + 4s;
  auto slowest = 0ms;
  int reads = 0;
  while (std::chrono::steady_clock::now() < until) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = api.Call("GET", "/api/v1/orders", "", other);
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(At(r.json, "data.total").as_int64(), 1) << r.body;
    ++reads;
  }
  attacking = false;
  for (auto& t : attack)
    t.join();
  EXPECT_GT(searches.load(), 0);
  EXPECT_GT(reads, 0);
  EXPECT_LT(slowest, 5s);
}

}  // namespace
