#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>
#include <vector>

#include "tests/support/api.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::ApiServer;
using testing_support::At;
using testing_support::OutboxFiles;
using testing_support::Str;

class StockLedgerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new ApiServer();
    token = server->MerchantToken("ledger@example.com", "Ledger Shop");
    other = server->MerchantToken("other-ledger@example.com", "Other Ledger Shop");
    user_id = Str(testing_support::TokenClaims(token), "user_id");
  }
  static void TearDownTestSuite() { delete server; }

  static ApiServer::Reply Call(const std::string& m, const std::string& p,
                               const std::string& b = "", const std::string& t = token) {
    return server->Call(m, p, b, t);
  }
  static std::string Product(int64_t stock, const std::string& as = token) {
    const auto r =
        Call("POST", "/api/v1/products",
             R"({"name":"Tea","price":4.5,"stock_quantity":)" + std::to_string(stock) + "}", as);
    EXPECT_EQ(r.status, 201) << r.body;
    return Str(r.json, "data.id");
  }
  static std::string Order(const std::string& product, int64_t qty) {
    const auto r = Call("POST", "/api/v1/orders",
                        R"({"customer_name":"Bo","items":[{"product_id":")" + product +
                            R"(","quantity":)" + std::to_string(qty) + R"(,"unit_price":4.5}]})");
    EXPECT_EQ(r.status, 201) << r.body;
    return Str(r.json, "data.id");
  }
  static ApiServer::Reply Patch(const std::string& product, const std::string& body) {
    return Call("PATCH", "/api/v1/inventory/" + product, body);
  }
  // The product's movements, newest first, as "reason change balance" lines.
  static std::vector<std::string> History(const std::string& product) {
    const auto r = Call("GET", "/api/v1/inventory/" + product + "/movements?page_size=100");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    for (const auto& m : At(r.json, "data.data").as_array()) {
      out.push_back(Str(m, "reason") + " " + std::to_string(At(m, "change").as_int64()) + " " +
                    std::to_string(At(m, "balance_after").as_int64()));
    }
    return out;
  }
  // Products whose stock is not the sum of their movements, or whose balances do not follow
  // each other in id order.
  static int64_t Inconsistent() {
    return server->Database()
        .Query(R"(
SELECT count(*)
FROM products p
WHERE p.stock_quantity <> (SELECT coalesce(sum(change), 0)
                           FROM stock_movements
                           WHERE product_id = p.id)
   OR EXISTS (SELECT 1
              FROM (SELECT balance_after, change,
                           lag(balance_after) OVER (ORDER BY id) AS previous
                    FROM stock_movements
                    WHERE product_id = p.id) m
              WHERE m.balance_after <> coalesce(m.previous, 0) + m.change))")
        .Int(0, 0);
  }

  static inline ApiServer* server = nullptr;
  static inline std::string token, other, user_id;
};

TEST_F(StockLedgerTest, EveryStockPathWritesOneMovementWithItsReasonAndBalance) {
  const std::string id = Product(10);
  ASSERT_EQ(Patch(id, R"({"quantity":7})").status, 200);
  ASSERT_EQ(Patch(id, R"({"adjustment":5,"reason":"return","note":"brought back"})").status, 200);
  ASSERT_EQ(Patch(id, R"({"adjustment":-2})").status, 200);
  ASSERT_EQ(Call("PUT", "/api/v1/products/" + id, R"({"stock_quantity":20})").status, 200);
  // An edit that leaves the stock alone, and one that sets the level it already has, move nothing.
  ASSERT_EQ(Call("PUT", "/api/v1/products/" + id, R"({"price":5,"stock_quantity":20})").status,
            200);
  const std::string order = Order(id, 3);
  ASSERT_EQ(Call("DELETE", "/api/v1/orders/" + order).status, 200);
  // Completion records the sale in the log only: the reservation already took the units.
  const std::string done = Order(id, 4);
  for (const char* s : {"CONFIRMED", "PROCESSING", "SHIPPED", "DELIVERED", "COMPLETED"}) {
    ASSERT_EQ(Call("PATCH", "/api/v1/orders/" + done + "/status",
                   std::string(R"({"status":")") + s + R"("})")
                  .status,
              200)
        << s;
  }
  // A zero level is a real count (sold out), not a missing one.
  ASSERT_EQ(Patch(id, R"({"quantity":0})").status, 200);

  EXPECT_EQ(History(id), (std::vector<std::string>{"count -16 0", "sale -4 16", "release 3 20",
                                                   "sale -3 17", "count 10 20", "adjustment -2 10",
                                                   "return 5 12", "count -3 7", "initial 10 10"}));
  EXPECT_EQ(At(Call("GET", "/api/v1/products/" + id).json, "data.stock_quantity"),
            boost::json::value(0));

  const auto page = Call("GET", "/api/v1/inventory/" + id + "/movements?page_size=9");
  const auto& items = At(page.json, "data.data").as_array();
  ASSERT_EQ(items.size(), 9U) << page.body;
  const auto& returned = items.at(6);
  EXPECT_EQ(Str(returned, "note"), "brought back");
  EXPECT_EQ(Str(returned, "user_id"), user_id);
  EXPECT_EQ(Str(returned, "product_id"), id);
  EXPECT_FALSE(returned.as_object().contains("order_id"));
  EXPECT_EQ(Str(items.at(2), "order_id"), order);
  EXPECT_FALSE(items.at(0).as_object().contains("note"));
  // The history carries no cursor when it ends on this page.
  EXPECT_FALSE(At(page.json, "data").as_object().contains("next_cursor")) << page.body;
  EXPECT_EQ(Inconsistent(), 0);
}

TEST_F(StockLedgerTest, ConcurrentOrdersAndAdjustmentsKeepStockTheSumOfItsMovements) {
  const std::string id = Product(100);
  std::vector<std::future<int>> calls;
  calls.reserve(20);
  for (int i = 0; i < 20; ++i) {
    calls.push_back(std::async(std::launch::async, [&id, i] {
      if (i % 2 == 0)
        return Patch(id, i % 4 == 0 ? R"({"adjustment":3})" : R"({"quantity":50})").status;
      return Call("POST", "/api/v1/orders",
                  R"({"customer_name":"Bo","items":[{"product_id":")" + id +
                      R"(","quantity":2,"unit_price":4.5}]})")
          .status;
    }));
  }
  for (auto& c : calls) {
    const int status = c.get();
    EXPECT_TRUE(status == 200 || status == 201) << status;
  }
  EXPECT_EQ(History(id).size(), 21U);
  EXPECT_EQ(Inconsistent(), 0);
}

TEST_F(StockLedgerTest, PagesAndCursorsWalkTheWholeHistoryNewestFirst) {
  const std::string id = Product(1);
  for (int i = 0; i < 24; ++i)
    ASSERT_EQ(Patch(id, R"({"adjustment":1})").status, 200);
  const std::string order = Order(id, 2);  // 26 movements in all

  const auto first = Call("GET", "/api/v1/inventory/" + id + "/movements?page_size=10");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(At(first.json, "data.total"), boost::json::value(26));
  EXPECT_EQ(At(first.json, "data.total_pages"), boost::json::value(3));
  EXPECT_EQ(At(first.json, "data.page"), boost::json::value(1));
  std::vector<int64_t> ids;
  auto take = [&ids](const ApiServer::Reply& r) {
    for (const auto& m : At(r.json, "data.data").as_array())
      ids.push_back(At(m, "id").as_int64());
    return Str(r.json, "data.next_cursor");
  };
  std::string cursor = take(first);
  int pages = 1;
  while (!cursor.empty()) {
    std::string path = "/api/v1/inventory/" + id;
    path += "/movements?page_size=10&after=" + cursor;
    const auto next = Call("GET", path);
    ASSERT_EQ(next.status, 200) << next.body;
    // A page below a cursor does not count the history.
    EXPECT_FALSE(At(next.json, "data").as_object().contains("total")) << next.body;
    cursor = take(next);
    ++pages;
  }
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(ids.size(), 26U);
  EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend()));
  EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), 26U);

  // A numbered page shows the same movements as the cursor walk.
  const auto third = Call("GET", "/api/v1/inventory/" + id + "/movements?page_size=10&page=3");
  ASSERT_EQ(At(third.json, "data.data").as_array().size(), 6U) << third.body;
  EXPECT_EQ(At(At(third.json, "data.data").as_array().at(0), "id").as_int64(), ids.at(20));

  struct Case {
    std::string query;
    size_t count;
  } filters[] = {
      {"reason=adjustment", 24}, {"reason=sale", 1},
      {"order_id=" + order, 1},  {"from=2000-01-01&to=2200-12-31", 26},
      {"from=2200-01-01", 0},    {"to=2000-01-01T00:00:00Z", 0},
  };
  for (const auto& f : filters) {
    const auto r = Call("GET", "/api/v1/inventory/" + id + "/movements?page_size=100&" + f.query);
    ASSERT_EQ(r.status, 200) << f.query << r.body;
    EXPECT_EQ(At(r.json, "data.data").as_array().size(), f.count) << f.query;
  }
  // The store's history holds this product's movements among the others.
  const auto store = Call("GET", "/api/v1/inventory/movements?order_id=" + order);
  ASSERT_EQ(store.status, 200) << store.body;
  EXPECT_EQ(Str(At(store.json, "data.data").as_array().at(0), "product_id"), id);
}

TEST_F(StockLedgerTest, RefusesBadChangesAndQueriesAndKeepsStoresApart) {
  const std::string id = Product(5);
  struct Case {
    std::string body;
    int status;
    std::string message;
  } refused[] = {
      {"{}", 400, "Quantity required"},
      {R"({"quantity":-1})", 400, "Quantity required"},
      {R"({"quantity":3,"adjustment":1})", 400, "Failed to update stock"},
      {R"({"adjustment":0})", 400, "Failed to update stock"},
      {R"({"adjustment":1,"reason":"sale"})", 400, "Failed to update stock"},
      {R"({"adjustment":1,"reason":"gift"})", 400, "Failed to update stock"},
      {R"({"adjustment":1,"note":")" + std::string(2001, 'n') + R"("})", 400, "Quantity required"},
  };
  for (const auto& c : refused) {
    const auto r = Patch(id, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60) << r.body;
    EXPECT_EQ(Str(r.json, "error.message"), c.message) << r.body;
  }
  EXPECT_EQ(History(id), (std::vector<std::string>{"initial 5 5"}));

  for (const char* query :
       {"reason=gift", "page_size=101", "page_size=0", "after=abc", "page=-1", "from=yesterday",
        "to=2026-02-30", "to=2999-12-31", "from=2999-01-01T00:00:00Z", "order_id=42"}) {
    const auto r = Call("GET", std::string("/api/v1/inventory/movements?") + query);
    EXPECT_EQ(r.status, 400) << query << r.body;
  }

  // Another store's product has no history here, and its movements stay out of this store's.
  const std::string foreign = Product(9, other);
  EXPECT_EQ(Call("GET", "/api/v1/inventory/" + foreign + "/movements").status, 404);
  EXPECT_EQ(Patch(foreign, R"({"adjustment":1})").status, 404);
  const auto mine = Call("GET", "/api/v1/inventory/movements?page_size=100");
  for (const auto& m : At(mine.json, "data.data").as_array())
    EXPECT_NE(Str(m, "product_id"), foreign);
  EXPECT_EQ(Call("GET", "/api/v1/inventory/not-a-uuid/movements").status, 404);
}

}  // namespace

namespace {

// An alert opens when stock falls to the threshold, closes when it rises above, and the owner
// hears of a product at most once an hour however often it dips.
TEST(StockAlerts, OpenAtTheThresholdCloseAboveItAndMailOncePerHour) {
  const std::string outbox = testing_support::MakeTempDir();
  ApiServer server("[mail]\noutbox_dir = " + outbox + "\nfrom = shop@kovalta.test\n");
  const std::string token = server.MerchantToken("alerts@example.com", "Alert Shop");
  auto call = [&](const std::string& m, const std::string& p, const std::string& b = "") {
    return server.Call(m, p, b, token);
  };
  const auto created = call("POST", "/api/v1/products",
                            R"({"name":"Honey","price":9,"stock_quantity":12,"sku":"H-1",)"
                            R"("low_stock_threshold":5})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = Str(created.json, "data.id");
  auto open_alerts = [&] {
    const auto r = call("GET", "/api/v1/inventory/alerts");
    EXPECT_EQ(r.status, 200) << r.body;
    return At(r.json, "data.data").as_array();
  };
  auto patch = [&](const std::string& body) {
    ASSERT_EQ(call("PATCH", "/api/v1/inventory/" + id, body).status, 200) << body;
  };

  patch(R"({"adjustment":-6})");  // 6: above the threshold
  EXPECT_TRUE(open_alerts().empty());
  patch(R"({"adjustment":-1})");  // 5: at it
  auto alerts = open_alerts();
  ASSERT_EQ(alerts.size(), 1U);
  EXPECT_EQ(Str(alerts.at(0), "product_id"), id);
  EXPECT_EQ(At(alerts.at(0), "stock_at_open"), boost::json::value(5));
  EXPECT_EQ(At(alerts.at(0), "threshold"), boost::json::value(5));
  patch(R"({"adjustment":-2})");  // still low: the same alert
  EXPECT_EQ(open_alerts().size(), 1U);
  ASSERT_TRUE(testing_support::Eventually([&] { return OutboxFiles(outbox).size() == 1; }, 20s));

  patch(R"({"quantity":20})");  // restocked: closed
  EXPECT_TRUE(open_alerts().empty());
  patch(R"({"quantity":1})");  // a new fall opens a new alert, told no second time this hour
  EXPECT_EQ(open_alerts().size(), 1U);
  EXPECT_TRUE(testing_support::Eventually(
      [&] {
        return server.Database()
                   .Query("SELECT count(*) FROM stock_alerts WHERE notified_at IS NULL")
                   .Int(0, 0) == 0;
      },
      20s));
  const auto files = OutboxFiles(outbox);
  ASSERT_EQ(files.size(), 1U);
  std::ifstream in(files.at(0));
  const std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(message.find("To: alerts@example.com"), std::string::npos) << message;
  EXPECT_NE(message.find("Low stock: Honey"), std::string::npos) << message;
  EXPECT_NE(message.find("down to 5"), std::string::npos) << message;
  EXPECT_EQ(server.Database()
                .Query("SELECT count(*) FROM stock_alerts WHERE product_id = '" + id + "'")
                .Int(0, 0),
            2);
}

// A deleted product takes no stock change, so nothing could close its alert: the deletion does,
// and the list never shows it.
TEST(StockAlerts, DeletingAProductClosesItsOpenAlert) {
  ApiServer server;
  const std::string token = server.MerchantToken("gone-alerts@example.com", "Gone Alert Shop");
  const auto created =
      server.Call("POST", "/api/v1/products",
                  R"({"name":"Jam","price":3,"stock_quantity":2,"low_stock_threshold":5})", token);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = Str(created.json, "data.id");
  auto open_total = [&] {
    const auto r = server.Call("GET", "/api/v1/inventory/alerts", "", token);
    EXPECT_EQ(r.status, 200) << r.body;
    return At(r.json, "data.total").as_int64();
  };
  ASSERT_EQ(open_total(), 1);
  ASSERT_EQ(server.Call("DELETE", "/api/v1/products/" + id, "", token).status, 200);
  EXPECT_EQ(open_total(), 0);
  EXPECT_EQ(server.Database()
                .Query("SELECT count(*) FROM stock_alerts WHERE closed_at IS NULL")
                .Int(0, 0),
            0);
  // Hidden by an update, the same.
  const auto second =
      server.Call("POST", "/api/v1/products",
                  R"({"name":"Tea","price":3,"stock_quantity":0,"low_stock_threshold":5})", token);
  ASSERT_EQ(open_total(), 1);
  ASSERT_EQ(server
                .Call("PUT", "/api/v1/products/" + Str(second.json, "data.id"),
                      R"({"is_active":false})", token)
                .status,
            200);
  EXPECT_EQ(open_total(), 0);
}

}  // namespace
