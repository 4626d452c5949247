#include <gtest/gtest.h>

#include "tests/support/api.hpp"

namespace {

using testing_support::ApiServer;
using testing_support::At;
using testing_support::Str;

// The server runs far from UTC, so day windows and chart days must follow its zone.
constexpr const char* kZone = "Pacific/Kiritimati";

class AnalyticsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new ApiServer("", {{"TZ", kZone}}); }
  static void TearDownTestSuite() { delete server; }
  static ApiServer::Reply Call(const std::string& p, const std::string& t) {
    return server->Call("GET", p, "", t);
  }
  static std::string StoreOf(const std::string& token) {
    return std::string(testing_support::TokenClaims(token).at("store_id").as_string());
  }
  // An order row created at a moment given in SQL relative to the zone's midnight of today.
  static void OrderAt(const std::string& store, const std::string& when, double total,
                      const char* status = "PENDING", const char* payment = "PENDING") {
    server->Database().Query(std::string("INSERT INTO orders (store_id, order_number, "
                                         "customer_name, subtotal, total_amount, status, "
                                         "payment_status, created_at, updated_at) VALUES ($1, "
                                         "gen_random_uuid()::text, 'x', $2, $2, $3, $4, "
                                         "(date_trunc('day', now() AT TIME ZONE '") +
                                 kZone + "') AT TIME ZONE '" + kZone + "') + " + when + ", now())",
                             pg::Args(store, total, status, payment));
  }
  static inline ApiServer* server = nullptr;
};

TEST_F(AnalyticsTest, EmptyStoreAndMissingStore) {
  const std::string token = server->MerchantToken("empty-analytics@example.com", "Empty Analytics");
  EXPECT_EQ(
      Call("/api/v1/dashboard", token).body,
      R"({"success":true,"data":{"total_sales_today":0,"total_sales_this_month":0,"total_orders_today":0,)"
      R"("total_orders_this_month":0,"low_stock_items":0,"pending_payments":0,"total_products":0,)"
      R"("total_customers":0,"sales_trend":[]}})");
  EXPECT_EQ(Call("/api/v1/analytics/sales", token).body, R"({"success":true,"data":[]})");
  EXPECT_EQ(
      Call("/api/v1/analytics/inventory", token).body,
      R"({"success":true,"data":{"total_products":0,"total_stock_value":0,"low_stock_count":0,)"
      R"("out_of_stock_count":0,"top_selling_products":[]}})");

  const std::string no_store(
      server->SignUpAndLogin("nostore-analytics@example.com").at("access_token").as_string());
  EXPECT_EQ(Call("/api/v1/dashboard", no_store).status, 400);
  EXPECT_EQ(Str(Call("/api/v1/dashboard", no_store).json, "error.message"), "Store ID required");
  EXPECT_EQ(Str(Call("/api/v1/analytics/sales", no_store).json, "error.message"),
            "Failed to get sales analytics");
  EXPECT_EQ(Str(Call("/api/v1/analytics/inventory", no_store).json, "error.message"),
            "Failed to get inventory analytics");
}

TEST_F(AnalyticsTest, InventoryFiguresCountEveryProduct) {
  const std::string token =
      server->MerchantToken("inventory-analytics@example.com", "Inventory Analytics");
  // Stock below zero comes from adjustments (as from orders on backorder), never a creation.
  struct Made {
    const char* body;
    int adjustment;
  } made[] = {{R"({"name":"Zero","price":3,"stock_quantity":0})", 0},
              {R"({"name":"Minus","price":4,"stock_quantity":0})", -1},
              {R"({"name":"Five","price":2,"stock_quantity":5,"low_stock_threshold":10})", 0},
              {R"({"name":"MinusTwo","price":5,"stock_quantity":0})", -2}};
  for (const auto& m : made) {
    const auto created = server->Call("POST", "/api/v1/products", m.body, token);
    ASSERT_EQ(created.status, 201);
    if (m.adjustment != 0) {
      ASSERT_EQ(server
                    ->Call("PATCH", "/api/v1/inventory/" + Str(created.json, "data.id"),
                           R"({"adjustment":)" + std::to_string(m.adjustment) + "}", token)
                    .status,
                200);
    }
  }
  // 997 more, for 1001 in all, each worth 1.
  server->Database().Query(
      "INSERT INTO products (store_id, name, price, stock_quantity, is_active, created_at, "
      "updated_at) "
      "SELECT $1, 'bulk ' || g, 1, 1, true, now() - interval '1 day', now() FROM "
      "generate_series(1, 997) g",
      pg::Args(StoreOf(token)));
  const auto r = Call("/api/v1/analytics/inventory", token);
  EXPECT_EQ(At(r.json, "data.total_products"), boost::json::value(1001));
  EXPECT_EQ(At(r.json, "data.low_stock_count"), boost::json::value(3));
  EXPECT_EQ(At(r.json, "data.out_of_stock_count"), boost::json::value(1));
  EXPECT_EQ(At(r.json, "data.total_stock_value"), boost::json::value(-4 + 10 - 10 + 997));
  EXPECT_EQ(At(Call("/api/v1/dashboard", token).json, "data.low_stock_items"),
            boost::json::value(3));
}

TEST_F(AnalyticsTest, SalesFollowTheServerCalendar) {
  const std::string token = server->MerchantToken("sales-analytics@example.com", "Sales Analytics");
  const std::string store = StoreOf(token);
  OrderAt(store, "interval '1 minute'", 10);                        // today, just after midnight
  OrderAt(store, "interval '2 minutes'", 20.5, "PENDING", "PAID");  // today
  OrderAt(store, "interval '3 minutes'", 99, "CANCELLED");          // never counted
  OrderAt(store, "- interval '1 minute'", 4.25);                  // yesterday, just before midnight
  OrderAt(store, "- interval '3 days' + interval '5 hours'", 7);  // three days ago
  const auto d = Call("/api/v1/dashboard", token);
  EXPECT_EQ(At(d.json, "data.total_sales_today"), boost::json::value(30.5));
  EXPECT_EQ(At(d.json, "data.total_orders_today"), boost::json::value(2));
  EXPECT_EQ(At(d.json, "data.pending_payments"), boost::json::value(3));
  const auto& trend = At(d.json, "data.sales_trend").as_array();
  ASSERT_EQ(trend.size(), 3u) << d.body;
  EXPECT_LT(std::string(trend[0].at("date").as_string()),
            std::string(trend[1].at("date").as_string()));
  EXPECT_EQ(trend[1].at("amount"), boost::json::value(4.25));
  EXPECT_EQ(trend[2].at("amount"), boost::json::value(30.5));
  EXPECT_EQ(trend[2].at("order_count"), boost::json::value(2));
  auto today = server->Database().Query(std::string("SELECT to_char(now() AT TIME ZONE '") + kZone +
                                        "', 'YYYY-MM-DD')");
  EXPECT_EQ(std::string(trend[2].at("date").as_string()), std::string(today.Text(0, 0)));

  // The chart: week by default and for unknown periods; a year reaches further back.
  OrderAt(store, "- interval '40 days'", 1);
  EXPECT_EQ(At(Call("/api/v1/analytics/sales", token).json, "data").as_array().size(), 3u);
  EXPECT_EQ(At(Call("/api/v1/analytics/sales?period=YEAR", token).json, "data").as_array().size(),
            3u);
  EXPECT_EQ(
      At(Call("/api/v1/analytics/sales?period=quarter", token).json, "data").as_array().size(), 3u);
  EXPECT_EQ(At(Call("/api/v1/analytics/sales?period=year", token).json, "data").as_array().size(),
            4u);
}

// Sums beyond 2^53 cents, which a double rounds to another amount, are shown to the cent.
TEST_F(AnalyticsTest, MoneyFiguresAreExactBeyondWhatADoubleHolds) {
  const std::string token = server->MerchantToken("exact-analytics@example.com", "Exact Figures");
  ASSERT_EQ(server
                ->Call("POST", "/api/v1/products",
                       R"({"name":"Vault","price":9999999999.99,"stock_quantity":100001})", token)
                .status,
            201);
  const auto inventory = Call("/api/v1/analytics/inventory", token);
  EXPECT_NE(inventory.body.find(R"("total_stock_value":1000009999998999.99,)"), std::string::npos)
      << inventory.body;

  // 10001 orders of the largest amount a row holds, all today.
  server->Database().Query(
      std::string("INSERT INTO orders (store_id, order_number, customer_name, subtotal, "
                  "total_amount, created_at, updated_at) SELECT $1, 'exact-' || g, 'x', "
                  "9999999999.99, 9999999999.99, (date_trunc('day', now() AT TIME ZONE '") +
          kZone + "') AT TIME ZONE '" + kZone +
          "') + interval '1 minute', now() FROM generate_series(1, 10001) g",
      pg::Args(StoreOf(token)));
  const auto dashboard = Call("/api/v1/dashboard", token);
  for (const char* figure : {R"("total_sales_today":100009999999899.99,)",
                             R"("total_sales_this_month":100009999999899.99,)",
                             R"("amount":100009999999899.99,"order_count":10001})"}) {
    EXPECT_NE(dashboard.body.find(figure), std::string::npos) << figure << " in " << dashboard.body;
  }
}

}  // namespace
