/*
 * These tests call the analytics endpoints over HTTP and compare the figures with values worked
 * out by hand. Each test registers its own merchants, so that the one server and database they
 * share can't mix one test's figures into another's. Products and single orders go in through the
 * API where its own behaviour matters, while orders at chosen moments and bulk rows are inserted
 * by SQL. Such moments are counted from midnight in the store's zone, taken from the database
 * clock, and the expected dates come from that same clock. An email must therefore stay unique
 * across the suite.
 */
#include <gtest/gtest.h>

#include "tests/support/api.hpp"

namespace {

using testing_support::ApiServer;
using testing_support::At;
using testing_support::Str;

// The server runs far from UTC; a store's days follow the store's own zone, never the server's.
constexpr const char* kZone = "Pacific/Kiritimati";

class AnalyticsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new ApiServer("", {{"TZ", kZone}}); }
  static void TearDownTestSuite() { delete server; }
  static ApiServer::Reply Call(const std::string& p, const std::string& t) {
    return server->Call("GET", p, "", t);
  }
  // Rows inserted by SQL need the store's id, which the API puts in the login token's claims, so
  // the token alone is enough to find it.
  static std::string StoreOf(const std::string& token) {
    return std::string(testing_support::TokenClaims(token).at("store_id").as_string());
  }
  // An order row created at a moment given in SQL relative to midnight of today in zone.
  static void OrderAt(const std::string& store, const std::string& zone, const std::string& when,
                      double total, const char* status = "PENDING",
                      const char* payment = "PENDING") {
    // The inner AT TIME ZONE gives the zone's wall clock, date_trunc cuts it to local midnight,
    // and the outer one turns that back into an instant. For a zone at UTC-6 that is 06:00 UTC.
    // Without the outer step the session's zone would decide which instant is meant. The offset is
    // an SQL expression and so is spliced into the text, which means callers must pass literals;
    // everything else is bound as a parameter.
    server->Database().Query(R"(
        INSERT INTO orders (store_id, order_number, customer_name, subtotal, total_amount, status,
                            payment_status, created_at, updated_at)
        VALUES ($1, gen_random_uuid()::text, 'x', $2, $2, $3, $4,
                (date_trunc('day', now() AT TIME ZONE $5) AT TIME ZONE $5) + )" +
                                 when + ", now())",
                             pg::Args(store, total, status, payment, zone));
  }
  // The format is a PostgreSQL to_char pattern: the default matches the dates in the chart, and
  // YYYYMMDD the part inside an order number.
  static std::string LocalToday(const std::string& zone, const char* format = "YYYY-MM-DD") {
    return std::string(
        server->Database()
            .Query("SELECT to_char(now() AT TIME ZONE $1, $2)", pg::Args(zone, std::string(format)))
            .Text(0, 0));
  }
  static inline ApiServer* server = nullptr;
};

TEST_F(AnalyticsTest, EmptyStoreAndMissingStore) {
  const std::string token = server->MerchantToken("empty-analytics@example.com", "Empty Analytics");
  // The whole body is compared as text, so key order and number format count too. Sums over no
  // rows must come out as 0, not null, and days without orders add no entry to the trend.
  EXPECT_EQ(
      Call("/api/v1/dashboard", token).body,
      R"({"success":true,"data":{"total_sales_today":0,"total_sales_this_month":0,"total_orders_today":0,)"
      R"("total_orders_this_month":0,"low_stock_items":0,"pending_payments":0,"total_products":0,)"
      R"("total_customers":0,"sales_trend":[],"timezone":"Africa/Lagos"}})");
  const auto chart = Call("/api/v1/analytics/sales", token);
  EXPECT_EQ(chart.body, R"({"success":true,"data":[]})");
  // The chart's data is a bare array with no room for the zone, so the zone travels in a header.
  EXPECT_NE(chart.head.find("X-Store-Timezone: Africa/Lagos\r\n"), std::string::npos) << chart.head;
  EXPECT_EQ(
      Call("/api/v1/analytics/inventory", token).body,
      R"({"success":true,"data":{"total_products":0,"total_stock_value":0,"low_stock_count":0,)"
      R"("out_of_stock_count":0,"top_selling_products":[]}})");

  // This account has signed up but never set up a store, so its token can't name one.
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
    // Sent as a separate PATCH after creation; 0 means that no request is made.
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
  // All 997 bulk rows have the same stock and threshold, so if they counted as low the figure
  // would be far above 3.
  EXPECT_EQ(At(r.json, "data.low_stock_count"), boost::json::value(3));
  // Only a stock of exactly 0 counts here: a test for zero or less would also take Minus and
  // MinusTwo and give 3.
  EXPECT_EQ(At(r.json, "data.out_of_stock_count"), boost::json::value(1));
  // Price times stock, with negative stock subtracting: 3*0, 4*-1, 2*5, 5*-2 and 997*1, which
  // makes 993.
  EXPECT_EQ(At(r.json, "data.total_stock_value"), boost::json::value(-4 + 10 - 10 + 997));
  EXPECT_EQ(At(Call("/api/v1/dashboard", token).json, "data.low_stock_items"),
            boost::json::value(3));
}

// Today, this month, the chart's days and the order number's date are the store's, whatever the
// server's zone: a store at UTC-6 sees its day roll over at its own midnight.
TEST_F(AnalyticsTest, DaysFollowTheStoresClock) {
  // The last two zones are UTC+14 and UTC-11, 25 hours apart, so their dates differ at any moment.
  // Figures taken from the server's day would fail for Pago Pago whatever the hour of the run.
  const char* zones[] = {"UTC", "America/Mexico_City", "Pacific/Kiritimati", "Pacific/Pago_Pago"};
  int n = 0;
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    const std::string email = "zone-" + std::to_string(++n) + "@example.com";
    const std::string token = server->MerchantToken(email, "Zone Shop " + std::to_string(n));
    // The zone has to be stored before the dashboard is read, as the store would otherwise still
    // be on its default one.
    ASSERT_EQ(
        server
            ->Call("PUT", "/api/v1/settings", std::string(R"({"timezone":")") + zone + "\"}", token)
            .status,
        200);
    const std::string store = StoreOf(token);
    OrderAt(store, zone, "interval '1 minute'", 10);  // today, just after midnight
    OrderAt(store, zone, "interval '2 minutes'", 20.5, "PENDING", "PAID");      // today
    OrderAt(store, zone, "interval '3 minutes'", 99, "CANCELLED");              // never a sale
    OrderAt(store, zone, "interval '4 minutes'", 60, "DELIVERED", "REFUNDED");  // nor this
    OrderAt(store, zone, "- interval '1 minute'", 4.25);  // yesterday, before midnight
    OrderAt(store, zone, "- interval '3 days' + interval '5 hours'", 7);  // three days ago
    const auto d = Call("/api/v1/dashboard", token);
    EXPECT_EQ(At(d.json, "data.timezone"), boost::json::value(zone));
    // 10 + 20.5; the cancelled 99 and the refunded 60 are left out of both the sum and the count.
    EXPECT_EQ(At(d.json, "data.total_sales_today"), boost::json::value(30.5));
    EXPECT_EQ(At(d.json, "data.total_orders_today"), boost::json::value(2));
    // The orders of 10, 4.25 and 7. This figure isn't limited to today, and the cancelled order is
    // left out although its payment is still PENDING.
    EXPECT_EQ(At(d.json, "data.pending_payments"), boost::json::value(3));
    const auto& trend = At(d.json, "data.sales_trend").as_array();
    // One entry per day with sales, oldest first: 7, then 4.25, then 30.5. The size is asserted
    // because the lines below index into the array.
    ASSERT_EQ(trend.size(), 3u) << d.body;
    EXPECT_EQ(trend[1].at("amount"), boost::json::value(4.25));
    EXPECT_EQ(trend[2].at("amount"), boost::json::value(30.5));
    EXPECT_EQ(trend[2].at("order_count"), boost::json::value(2));
    EXPECT_EQ(std::string(trend[2].at("date").as_string()), LocalToday(zone));

    // This part must follow the dashboard checks, since the order placed here is also a sale of
    // today and would raise the 30.5.
    const auto product = server->Call("POST", "/api/v1/products",
                                      R"({"name":"Clock","price":5,"stock_quantity":3})", token);
    ASSERT_EQ(product.status, 201);
    const auto order =
        server->Call("POST", "/api/v1/orders",
                     R"({"customer_name":"Ana","items":[{"product_id":")" +
                         Str(product.json, "data.id") + R"(","quantity":1,"unit_price":5}]})",
                     token);
    ASSERT_EQ(order.status, 201) << order.body;
    // The number is 0001 although the store already has orders today: rows inserted by SQL with
    // random numbers don't advance the daily sequence.
    EXPECT_EQ(Str(order.json, "data.order_number"),
              "ORD-" + LocalToday(zone, "YYYYMMDD") + "-0001");
    // The ledger's date filters are the store's days too: today holds the product's initial
    // stock and the order's sale, yesterday nothing.
    const auto count = [&](const std::string& query) {
      return At(Call("/api/v1/inventory/movements?" + query, token).json, "data.data")
          .as_array()
          .size();
    };
    // The cast to a date comes after the shift to the store's zone, so the day subtracted is a
    // local one.
    const std::string yesterday(
        server->Database()
            .Query("SELECT to_char((now() AT TIME ZONE $1)::date - 1, 'YYYY-MM-DD')",
                   pg::Args(std::string(zone)))
            .Text(0, 0));
    EXPECT_EQ(count("from=" + LocalToday(zone)), 2u);
    EXPECT_EQ(count("to=" + yesterday), 0u);
  }
}

TEST_F(AnalyticsTest, SalesChartWindowsFollowThePeriod) {
  const std::string token = server->MerchantToken("sales-analytics@example.com", "Sales Analytics");
  const std::string store = StoreOf(token);
  const std::string zone = "Africa/Lagos";  // the default of a store set up without one
  OrderAt(store, zone, "interval '1 minute'", 10);
  OrderAt(store, zone, "- interval '1 minute'", 4.25);
  OrderAt(store, zone, "- interval '3 days' + interval '5 hours'", 7);
  // Outside a week but inside a quarter or a year, so this order alone tells the windows apart.
  OrderAt(store, zone, "- interval '40 days'", 1);
  // The chart: week by default and for unknown periods; a year reaches further back.
  EXPECT_EQ(At(Call("/api/v1/analytics/sales", token).json, "data").as_array().size(), 3u);
  // Period names are case-sensitive: YEAR is unknown and falls back to the week, leaving out the
  // order 40 days back.
  EXPECT_EQ(At(Call("/api/v1/analytics/sales?period=YEAR", token).json, "data").as_array().size(),
            3u);
  EXPECT_EQ(
      At(Call("/api/v1/analytics/sales?period=quarter", token).json, "data").as_array().size(), 3u);
  EXPECT_EQ(At(Call("/api/v1/analytics/sales?period=year", token).json, "data").as_array().size(),
            4u);
}

// Only zone names the database knows are taken; an empty one keeps the store's.
TEST_F(AnalyticsTest, StoreTimeZonesAreChecked) {
  const auto login = server->SignUpAndLogin("zone-check@example.com");
  const std::string fresh(login.at("access_token").as_string());
  // An unknown name, a name holding a quote, and an offset, which is not a zone name.
  for (const char* bad : {"Mars/Olympus_Mons", "utc'; DROP TABLE stores; --", "+05:00"}) {
    const auto setup = server->Call(
        "POST", "/api/v1/setup/store",
        R"({"name":"Zone Check","currency":"NGN","timezone":")" + std::string(bad) + "\"}", fresh);
    EXPECT_EQ(setup.status, 400) << bad;
    EXPECT_EQ(Str(setup.json, "error.message"), "Invalid timezone") << setup.body;
  }
  const std::string token = server->MerchantToken("zone-settings@example.com", "Zone Settings");
  struct Case {
    const char* body;
    int status;
    // The cases run in order on one store, so each expected zone depends on the rows before it:
    // the empty and the unknown name both leave Mexico City in place, one with 200 and the other
    // with 400.
    const char* zone_after;
  } cases[] = {
      {R"({"timezone":"America/Mexico_City"})", 200, "America/Mexico_City"},
      {R"({"timezone":""})", 200, "America/Mexico_City"},
      {R"({"timezone":"Europe/Atlantis"})", 400, "America/Mexico_City"},
      {R"({"timezone":"Asia/Kathmandu"})", 200, "Asia/Kathmandu"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server->Call("PUT", "/api/v1/settings", c.body, token).status, c.status) << c.body;
    EXPECT_EQ(Str(Call("/api/v1/settings", token).json, "data.timezone"), c.zone_after) << c.body;
  }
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
  // 9999999999.99 * 100001. The raw text is searched because parsing it could round the figure:
  // the nearest double is 1000009999999000, a cent too high.
  EXPECT_NE(inventory.body.find(R"("total_stock_value":1000009999998999.99,)"), std::string::npos)
      << inventory.body;

  // 10001 orders of the largest amount a row holds, all today on the store's (default) clock.
  server->Database().Query(R"(
      INSERT INTO orders (store_id, order_number, customer_name, subtotal, total_amount, created_at,
                          updated_at)
      SELECT $1, 'exact-' || g, 'x', 9999999999.99, 9999999999.99,
             (date_trunc('day', now() AT TIME ZONE 'Africa/Lagos') AT TIME ZONE 'Africa/Lagos')
               + interval '1 minute',
             now()
      FROM generate_series(1, 10001) g)",
                           pg::Args(StoreOf(token)));
  const auto dashboard = Call("/api/v1/dashboard", token);
  // 10001 * 9999999999.99, whose nearest double would read .98 at two decimals. The month equals
  // the day as all the orders are today's. The insert names no status, so orders with the column
  // defaults must count as sales.
  for (const char* figure : {R"("total_sales_today":100009999999899.99,)",
                             R"("total_sales_this_month":100009999999899.99,)",
                             R"("amount":100009999999899.99,"order_count":10001})"}) {
    EXPECT_NE(dashboard.body.find(figure), std::string::npos) << figure << " in " << dashboard.body;
  }
}

}  // namespace
