/*
 * Runs a real API server and checks how it treats repeated requests that carry an Idempotency-Key.
 * One server and two merchant accounts serve the whole suite, so orders and stored keys outlive
 * the test that made them; the tests stay apart by creating their own products and using their own
 * key names. Requests go through the fixture's helpers, and their effects are checked both in the
 * replies and by counting rows directly in the database. The cases cover concurrent repeats, a
 * repeat during a run, other stock-changing routes, and expiry.
 */
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <future>
#include <vector>

#include "tests/support/api.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ApiServer;
using testing_support::At;
using testing_support::Eventually;
using testing_support::Str;

class IdempotencyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new ApiServer();
    token = server->MerchantToken("retries@example.com", "Retry Shop");
    other = server->MerchantToken("other-retries@example.com", "Other Retry Shop");
  }
  static void TearDownTestSuite() { delete server; }

  // An empty key sends no header at all, so this helper cannot send a header with an empty value.
  // The default token is read at the moment of the call, after SetUpTestSuite has filled it.
  static ApiServer::Reply Call(const std::string& m, const std::string& p, const std::string& b,
                               const std::string& key, const std::string& as = token) {
    std::map<std::string, std::string> headers;
    if (!key.empty())
      headers["Idempotency-Key"] = key;
    return server->Call(m, p, b, as, headers);
  }
  // Sent without a key, so two calls with the same stock give two products. A function that
  // returns a value cannot use ASSERT, hence EXPECT: a failed creation is reported and the test
  // goes on.
  static std::string Product(int64_t stock, const std::string& as = token) {
    const auto r =
        Call("POST", "/api/v1/products",
             R"({"name":"Jam","price":3,"stock_quantity":)" + std::to_string(stock) + "}", "", as);
    EXPECT_EQ(r.status, 201) << r.body;
    return Str(r.json, "data.id");
  }
  // The same arguments give the same bytes, which lets a test repeat a request exactly; a
  // different qty gives the same key another body.
  static std::string OrderBody(const std::string& product, int64_t qty) {
    return R"({"customer_name":"Bo","items":[{"product_id":")" + product + R"(","quantity":)" +
           std::to_string(qty) + R"(,"unit_price":3}]})";
  }
  // Reads with the first merchant's token, so it does not work for a product of the other store.
  static int64_t Stock(const std::string& product) {
    return At(server->Call("GET", "/api/v1/products/" + product, "", token).json,
              "data.stock_quantity")
        .as_int64();
  }
  // Static, like the other helpers, so that the captureless lambdas passed to Eventually can call
  // it.
  static int64_t Count(const std::string& sql) { return server->Database().Query(sql).Int(0, 0); }
  // DISTINCT counts an order once even if several of its lines name the product.
  static int64_t OrdersOf(const std::string& product) {
    return Count("SELECT count(DISTINCT order_id) FROM order_items WHERE product_id = '" + product +
                 "'");
  }
  static bool Replayed(const ApiServer::Reply& r) {
    return r.head.find("Idempotent-Replayed: true") != std::string::npos;
  }

  static inline ApiServer* server = nullptr;
  static inline std::string token, other;
};

TEST_F(IdempotencyTest, ConcurrentRepeatsOfAnOrderMakeOneOrderAndReplayItsAnswer) {
  // Ten runs of 2 would take 20 of the 50 units, so lack of stock cannot hide a duplicate order.
  const std::string product = Product(50);
  const std::string body = OrderBody(product, 2);
  std::vector<std::future<ApiServer::Reply>> calls;
  calls.reserve(10);
  for (int i = 0; i < 10; ++i) {
    // launch::async starts a thread per call; the default policy could put the work off until
    // get() and run the requests one after another.
    calls.push_back(std::async(std::launch::async,
                               [&] { return Call("POST", "/api/v1/orders", body, "order-1"); }));
  }
  std::vector<ApiServer::Reply> created;
  for (auto& c : calls) {
    auto r = c.get();
    // A repeat that arrives while the first still runs is told so, not run a second time.
    ASSERT_TRUE(r.status == 201 || r.status == 409) << r.body;
    if (r.status == 201)
      created.push_back(std::move(r));
    else
      EXPECT_EQ(Str(r.json, "error.message"), "Request in progress");
  }
  // Every earlier call has returned by now, so the key has a finished answer and 409 is no longer
  // possible.
  const auto again = Call("POST", "/api/v1/orders", body, "order-1");
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_TRUE(Replayed(again)) << again.head;
  // Without this check the loop below would pass with nothing to compare.
  ASSERT_FALSE(created.empty());
  for (const auto& r : created)
    EXPECT_EQ(r.body, again.body);

  EXPECT_EQ(OrdersOf(product), 1);
  // One run takes 2 from 50; a second would leave 46.
  EXPECT_EQ(Stock(product), 48);
  EXPECT_EQ(Count("SELECT count(*) FROM stock_movements WHERE product_id = '" + product + "'"), 2);

  // The same key with another body, or for another request, is refused and changes nothing.
  const auto other_body = Call("POST", "/api/v1/orders", OrderBody(product, 3), "order-1");
  EXPECT_EQ(other_body.status, 422) << other_body.body;
  EXPECT_EQ(Str(other_body.json, "error.message"), "Idempotency-Key reused");
  // Had this run, it would have set the stock to 1, so the 48 checked below shows that the key was
  // refused before any change.
  const auto other_path =
      Call("PATCH", "/api/v1/inventory/" + product, R"({"quantity":1})", "order-1");
  EXPECT_EQ(other_path.status, 422) << other_path.body;
  EXPECT_EQ(Stock(product), 48);
  EXPECT_EQ(OrdersOf(product), 1);

  // Without the header every request runs; another store's key of the same name is its own.
  EXPECT_EQ(Call("POST", "/api/v1/orders", body, "").status, 201);
  EXPECT_EQ(Call("POST", "/api/v1/orders", body, "").status, 201);
  // One order from the keyed calls and two from the calls without a key.
  EXPECT_EQ(OrdersOf(product), 3);
  const std::string theirs = Product(5, other);
  const auto mine_named = Call("POST", "/api/v1/orders", OrderBody(theirs, 1), "order-1", other);
  EXPECT_EQ(mine_named.status, 201) << mine_named.body;
  EXPECT_FALSE(Replayed(mine_named));
}

TEST_F(IdempotencyTest, ARepeatWhileTheFirstRunsIsRefusedAndAFailedRunStoresNothing) {
  const std::string product = Product(1);
  // Another session holds the product's row, so the first request waits inside its transaction.
  PGconn* holder = PQconnectdb(server->Database().Dsn().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  // Without an open transaction the row lock would end with the SELECT itself.
  PQclear(PQexec(holder, "BEGIN"));
  const std::string lock = "SELECT 1 FROM products WHERE id = '" + product + "' FOR UPDATE";
  PQclear(PQexec(holder, lock.c_str()));
  const std::string body = OrderBody(product, 3);  // more than the stock
  auto first = std::async(std::launch::async,
                          [&] { return Call("POST", "/api/v1/orders", body, "slow-1"); });
  // Wait until one session is blocked on a lock, which shows that the first request has reached
  // the row. Otherwise the repeat below could arrive first and become the run itself.
  ASSERT_TRUE(Eventually(
      [] {
        return Count(
                   "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                   "AND wait_event_type = 'Lock' AND state = 'active'") == 1;
      },
      10s));
  // This call must return while the row is still locked: the lock is released after it, so a
  // repeat that waited for the first run would stall the test.
  const auto during = Call("POST", "/api/v1/orders", body, "slow-1");
  EXPECT_EQ(during.status, 409) << during.body;
  // Lets the first request go on; calling first.get() before this would wait for a lock this
  // thread holds.
  PQclear(PQexec(holder, "ROLLBACK"));
  PQfinish(holder);
  const auto refused = first.get();
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(Str(refused.json, "error.message"), "Insufficient stock");

  // Nothing was kept of the refused run: once the stock is there, the same key runs it.
  ASSERT_EQ(Call("PATCH", "/api/v1/inventory/" + product, R"({"quantity":10})", "").status, 200);
  const auto retried = Call("POST", "/api/v1/orders", body, "slow-1");
  EXPECT_EQ(retried.status, 201) << retried.body;
  EXPECT_FALSE(Replayed(retried));
  // The refused run took nothing, so the stock set to 10 loses 3 once.
  EXPECT_EQ(Stock(product), 7);
}

TEST_F(IdempotencyTest, EveryStockChangingRouteHonoursTheKey) {
  const std::string product = Product(10);
  const auto order = Call("POST", "/api/v1/orders", OrderBody(product, 1), "");
  const std::string order_id = Str(order.json, "data.id");
  // The rows run in order on one order: it is paid, then cancelled, then deleted. The delete meets
  // an order already cancelled, and the stock checked at the end shows that it gives nothing back
  // a second time.
  struct Case {
    std::string method, path, body, key;
  } routes[] = {
      {"PATCH", "/api/v1/inventory/" + product, R"({"adjustment":5})", "adjust-1"},
      {"POST", "/api/v1/products", R"({"name":"Once","price":1,"stock_quantity":1})", "create-1"},
      {"PATCH", "/api/v1/orders/" + order_id + "/payment", R"({"status":"PAID"})", "pay-1"},
      {"PATCH", "/api/v1/orders/" + order_id + "/status", R"({"status":"CANCELLED"})", "cancel-1"},
      {"DELETE", "/api/v1/orders/" + order_id, "", "delete-1"},
  };
  for (const auto& r : routes) {
    const auto first = Call(r.method, r.path, r.body, r.key);
    const auto second = Call(r.method, r.path, r.body, r.key);
    EXPECT_EQ(second.status, first.status) << r.path << second.body;
    EXPECT_EQ(second.body, first.body) << r.path;
    // Only a 2xx answer is expected to be replayed. A first answer of 404 gives 404 / 100 = 4, so
    // its repeat must carry no replay header, though status and body still match.
    EXPECT_EQ(Replayed(second), first.status / 100 == 2) << r.path << first.body;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM products WHERE name = 'Once'"), 1);
  // Taken once by the order, adjusted once, given back once.
  EXPECT_EQ(Stock(product), 15);

  // An overlong key, one with a space and one with bytes outside ASCII are refused with 400 and do
  // not run as if no key were given.
  for (const std::string& bad :
       {std::string(256, 'k'), std::string("with space"), std::string("caf\xc3\xa9")}) {
    const auto r = Call("POST", "/api/v1/orders", OrderBody(product, 1), bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(Str(r.json, "error.message"), "Invalid Idempotency-Key");
  }
}

TEST_F(IdempotencyTest, KeysExpireAfterADayAndAreSwept) {
  const std::string product = Product(10);
  const std::string body = OrderBody(product, 1);
  ASSERT_EQ(Call("POST", "/api/v1/orders", body, "old-1").status, 201);
  // Ages the stored answer past a day without waiting for it.
  server->Database().Query(
      "UPDATE idempotency_keys SET created_at = now() - interval '25 hours' WHERE key = 'old-1'");
  const auto later = Call("POST", "/api/v1/orders", body, "old-1");
  EXPECT_EQ(later.status, 201) << later.body;
  EXPECT_FALSE(Replayed(later));
  // A replay would have left one order.
  EXPECT_EQ(OrdersOf(product), 2);

  // The sweep runs at start (and hourly): an expired answer is gone after a restart.
  server->Database().Query(
      "UPDATE idempotency_keys SET created_at = now() - interval '25 hours' WHERE key = 'old-1'");
  // The second run stored a fresh answer under the key, so it had to be aged again before this
  // restart for the sweep to take it.
  server->KillAndRestart();
  EXPECT_TRUE(Eventually(
      [] { return Count("SELECT count(*) FROM idempotency_keys WHERE key = 'old-1'") == 0; }, 10s));
}

}  // namespace
