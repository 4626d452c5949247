/*
 * Drives the sales and products reports over HTTP against one server that the whole suite shares,
 * and compares the replies with figures worked out by hand. A test gets a token from Merchant,
 * reads the store id out of it with StoreOf, writes rows straight into the database with Product
 * and Order, then asks for the report with Get. Products come before orders, because an order line
 * is filled in from its product's row. Rows stay in the database between tests, so exact totals
 * hold only because each test works in stores of its own.
 */
#include <gtest/gtest.h>

#include "tests/support/api.hpp"

namespace {

using testing_support::ApiServer;
using testing_support::At;
using testing_support::Str;

class ReportsTest : public ::testing::Test {
 protected:
  // The server runs with TZ set to a zone 14 hours ahead of UTC, so days cut by the server's own
  // clock zone would not match those of the stores. For example, 2026-03-29 21:30Z is 23:30 on the
  // 29th in Berlin but 11:30 on the 30th in Kiritimati.
  static void SetUpTestSuite() { server = new ApiServer("", {{"TZ", "Pacific/Kiritimati"}}); }
  static void TearDownTestSuite() { delete server; }

  // A merchant whose store keeps the given zone; returns its token.
  static std::string Merchant(const std::string& name, const std::string& zone) {
    // Counts across the whole suite, not per test, so each call registers a different address on
    // the shared server.
    static int n = 0;
    const std::string token =
        server->MerchantToken("reports-" + std::to_string(++n) + "@example.com", name);
    const auto set =
        server->Call("PUT", "/api/v1/settings", R"({"timezone":")" + zone + "\"}", token);
    // Throws because gtest's ASSERT macros work only in functions that return void, and this one
    // returns the token. Going on without the zone would make later day checks fail for a
    // misleading reason.
    if (set.status != 200)
      throw std::runtime_error("settings: " + set.body);
    return token;
  }
  static std::string StoreOf(const std::string& token) {
    // The reports take the store from the token, while the inserts need its id as a value; at()
    // throws if the claim is absent.
    return std::string(testing_support::TokenClaims(token).at("store_id").as_string());
  }
  static std::string Product(const std::string& store, const std::string& name,
                             const std::string& category) {
    // $2 serves as both the name and the tail of the SKU, so both uses are cast to one type; "Tea"
    // gives the "SKU-Tea" that the products report is expected to show. The price of 1 plays no
    // part in the sales figures, since each order line brings its own.
    return std::string(server->Database()
                           .Query(R"(
        INSERT INTO products (store_id, name, sku, category, price, stock_quantity, is_active,
                              created_at, updated_at)
        VALUES ($1, $2::text, 'SKU-' || $2::text, $3, 1, 100, true, now(), now())
        RETURNING id)",
                                  pg::Args(store, name, category))
                           .Text(0, 0));
  }
  struct Line {
    // The id returned by Product, not a name.
    std::string product;
    int quantity;
    double price;
  };
  // An order placed at an instant (UTC) with its figures and lines.
  static void Order(const std::string& store, const std::string& at_utc, double subtotal,
                    double discount, double tax, double total, const std::vector<Line>& lines,
                    const char* status = "PENDING", const char* payment = "PAID") {
    // Inserted directly so that created_at can be any chosen instant; the Z in the text fixes it
    // to UTC whatever the session's zone. The amounts are stored as passed, with no sum done here,
    // so the caller keeps them consistent: 100 less 10 plus 9 is 99. The instant is the second
    // parameter of the function but the last SQL argument, $8.
    const std::string id(
        server->Database()
            .Query(R"(
        INSERT INTO orders (store_id, order_number, customer_name, subtotal, discount_amount,
                            tax_amount, total_amount, status, payment_status, created_at,
                            updated_at)
        VALUES ($1, gen_random_uuid()::text, 'x', $2, $3, $4, $5, $6, $7, $8::timestamptz, now())
        RETURNING id)",
                   pg::Args(store, subtotal, discount, tax, total, status, payment, at_utc))
            .Text(0, 0));
    for (const Line& l : lines) {
      // Name and SKU are copied from the product's row, and the line total is quantity times
      // price. An id that matches no product inserts nothing and raises no error, so the only sign
      // would be a low items_sold.
      server->Database().Query(R"(
          INSERT INTO order_items (order_id, product_id, quantity, unit_price, total_price,
                                   product_name, product_sku, created_at, updated_at)
          SELECT $1::uuid, p.id, $3::int, $4::numeric, $3::int * $4::numeric, p.name, p.sku, now(), now()
          FROM products AS p
          WHERE p.id = $2::uuid)",
                               pg::Args(id, l.product, l.quantity, l.price));
    }
  }
  static ApiServer::Reply Get(const std::string& path, const std::string& token) {
    return server->Call("GET", path, "", token);
  }
  static inline ApiServer* server = nullptr;
};

// A Berlin store across the spring change (29 March 2026 is a 23-hour day there): each order lands
// on the local day it was placed, cancelled and refunded orders are left out of the sales and
// shown apart, and the previous period of equal length is compared.
TEST_F(ReportsTest, SalesByLocalDayWithThePreviousPeriod) {
  const std::string token = Merchant("Berlin Tea", "Europe/Berlin");
  const std::string store = StoreOf(token);
  const std::string tea = Product(store, "Tea", "Leaves");
  const std::string cup = Product(store, "Cup", "Ware");
  const std::string spoon = Product(store, "Spoon", "");
  // Berlin's 29 March runs from 23:00Z on the 28th to 22:00Z on the 29th. With a constant one-hour
  // offset, the order at 22:30Z would fall at 23:30 on the 29th instead of on the 30th.
  Order(store, "2026-03-27 12:00Z", 10, 0, 0, 10, {{tea, 2, 5}});     // the previous period
  Order(store, "2026-03-28 23:30Z", 100, 10, 9, 99, {{tea, 4, 25}});  // 29th, 00:30 local
  Order(store, "2026-03-29 21:30Z", 50, 0, 5, 55, {{cup, 1, 50}});    // 29th, 23:30 local
  Order(store, "2026-03-29 22:30Z", 20, 0, 0, 20, {{spoon, 2, 10}});  // 30th, 00:30 local
  Order(store, "2026-03-29 10:00Z", 30, 0, 0, 30, {{tea, 1, 30}}, "CANCELLED", "PENDING");
  Order(store, "2026-03-30 10:00Z", 40, 0, 0, 40, {{cup, 1, 40}}, "DELIVERED", "REFUNDED");

  const auto r = Get("/api/v1/reports/sales?from=2026-03-29&to=2026-03-30&compare=previous", token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Str(r.json, "data.timezone"), "Europe/Berlin");
  EXPECT_EQ(Str(r.json, "data.interval"), "day");
  // Two orders count: gross 100 + 50, tax 9 + 5, net 150 - 10, items 4 + 1, and the average is the
  // total over orders, 154 / 2 = 77. The cancelled order adds only its 30 to cancelled_refunded.
  const std::string day29 =
      R"({"start":"2026-03-29","end":"2026-03-29","gross_sales":150,"discounts":10,"tax":14,)"
      R"("net_sales":140,"total":154,"cancelled_refunded":30,"orders":2,"items_sold":5,)"
      R"("average_order_value":77})";
  const std::string day30 =
      R"({"start":"2026-03-30","end":"2026-03-30","gross_sales":20,"discounts":0,"tax":0,)"
      R"("net_sales":20,"total":20,"cancelled_refunded":40,"orders":1,"items_sold":2,)"
      R"("average_order_value":20})";
  // The average is taken again from the sums, 174 / 3 = 58; it is not the mean of the daily 77 and
  // 20.
  const std::string totals =
      R"({"start":"2026-03-29","end":"2026-03-30","gross_sales":170,"discounts":10,"tax":14,)"
      R"("net_sales":160,"total":174,"cancelled_refunded":70,"orders":3,"items_sold":7,)"
      R"("average_order_value":58})";
  // Two days are asked for, so the previous period is the two days just before, 27 and 28 March.
  // Change is the difference over the old figure: gross (170 - 10) / 10 is 1600 percent, items (7
  // - 2) / 2 is 250. Where the old figure is zero the change is null, as no percentage exists.
  const std::string previous =
      R"({"totals":{"start":"2026-03-27","end":"2026-03-28","gross_sales":10,"discounts":0,)"
      R"("tax":0,"net_sales":10,"total":10,"cancelled_refunded":0,"orders":1,"items_sold":2,)"
      R"("average_order_value":10},"change_percent":{"gross_sales":1600,"discounts":null,)"
      R"("tax":null,"net_sales":1500,"total":1640,"cancelled_refunded":null,"orders":200,)"
      R"("items_sold":250,"average_order_value":480}})";
  // Compares the whole body as text, so key order and number format count too: 150 must not become
  // 150.0.
  EXPECT_EQ(r.body, R"({"success":true,"data":{"timezone":"Europe/Berlin","from":"2026-03-29",)"
                    R"("to":"2026-03-30","interval":"day","buckets":[)" +
                        day29 + "," + day30 + R"(],"totals":)" + totals + R"(,"previous":)" +
                        previous + "}}");

  // Without compare there is no previous period.
  EXPECT_EQ(
      At(Get("/api/v1/reports/sales?from=2026-03-29&to=2026-03-30", token).json, "data.previous"),
      boost::json::value(nullptr));

  // Weeks start on Monday and months on the first, each clipped to the period; empty buckets
  // are there with zeros.
  struct Bucketing {
    // A query without an interval gets daily buckets, as the last case shows.
    const char* query;
    std::vector<std::tuple<std::string, std::string, int64_t>> want;  // start, end, orders
  } bucketings[] = {
      {"from=2026-03-25&to=2026-04-02&interval=week",
       {{"2026-03-25", "2026-03-29", 3}, {"2026-03-30", "2026-04-02", 1}}},
      {"from=2026-03-15&to=2026-04-10&interval=month",
       {{"2026-03-15", "2026-03-31", 4}, {"2026-04-01", "2026-04-10", 0}}},
      {"from=2026-03-28&to=2026-03-31",
       {{"2026-03-28", "2026-03-28", 0},
        {"2026-03-29", "2026-03-29", 2},
        {"2026-03-30", "2026-03-30", 1},
        {"2026-03-31", "2026-03-31", 0}}},
  };
  for (const auto& b : bucketings) {
    const auto got = Get(std::string("/api/v1/reports/sales?") + b.query, token);
    ASSERT_EQ(got.status, 200) << got.body;
    const auto& buckets = At(got.json, "data.buckets").as_array();
    // Stops here on a wrong count, since the loop below uses one index for both lists.
    ASSERT_EQ(buckets.size(), b.want.size()) << b.query << ": " << got.body;
    for (size_t i = 0; i < buckets.size(); ++i) {
      const auto& [start, end, orders] = b.want[i];
      EXPECT_EQ(buckets[i].at("start"), boost::json::value(start)) << b.query;
      EXPECT_EQ(buckets[i].at("end"), boost::json::value(end)) << b.query;
      EXPECT_EQ(buckets[i].at("orders"), boost::json::value(orders)) << b.query;
    }
  }

  // The products sold in the period, ranked three ways; the limit applies to each ranking.
  const auto p = Get("/api/v1/reports/products?from=2026-03-29&to=2026-03-30&limit=2", token);
  ASSERT_EQ(p.status, 200) << p.body;
  // Revenue is the sum of line totals before the order's discount: Tea is 4 x 25 = 100 although
  // that order took 10 off. The cancelled Tea line and the refunded Cup line are left out. With a
  // limit of 2, Spoon misses the revenue ranking with 20 but comes second by quantity with 2
  // against Cup's 1.
  EXPECT_EQ(
      p.body,
      R"({"success":true,"data":{"timezone":"Europe/Berlin","from":"2026-03-29","to":"2026-03-30",)"
      R"("by_revenue":[{"product_id":")" +
          tea +
          R"(","product_name":"Tea","sku":"SKU-Tea","quantity_sold":4,"revenue":100},)"
          R"({"product_id":")" +
          cup +
          R"(","product_name":"Cup","sku":"SKU-Cup","quantity_sold":1,"revenue":50}],)"
          R"("by_quantity":[{"product_id":")" +
          tea +
          R"(","product_name":"Tea","sku":"SKU-Tea","quantity_sold":4,"revenue":100},)"
          R"({"product_id":")" +
          spoon +
          R"(","product_name":"Spoon","sku":"SKU-Spoon","quantity_sold":2,"revenue":20}],)"
          R"("by_category":[{"category":"Leaves","quantity_sold":4,"revenue":100},)"
          R"({"category":"Ware","quantity_sold":1,"revenue":50}]}})");
}

// New Year's Eve: the same instant is the old year in one zone and the new year in another.
TEST_F(ReportsTest, YearEndFallsOnTheStoresSideOfMidnight) {
  struct Case {
    const char* zone;
    const char* at_utc;
    const char* local_day;
  } cases[] = {
      {"America/Mexico_City", "2027-01-01 05:30Z", "2026-12-31"},  // 23:30 on the 31st there
      {"UTC", "2027-01-01 05:30Z", "2027-01-01"},
      {"Pacific/Kiritimati", "2026-12-31 10:30Z", "2027-01-01"},  // 00:30 on the 1st there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    const std::string token = Merchant(std::string("Year End ") + c.zone, c.zone);
    const std::string store = StoreOf(token);
    Order(store, c.at_utc, 12, 0, 0, 12, {{Product(store, "Cake", "Food"), 1, 12}});
    const auto days = Get("/api/v1/reports/sales?from=2026-12-31&to=2027-01-01", token);
    ASSERT_EQ(days.status, 200) << days.body;
    for (const auto& bucket : At(days.json, "data.buckets").as_array()) {
      // Both days are checked, so an order counted twice or on the wrong side of midnight fails as
      // well as a missing one.
      const bool that_day = bucket.at("start") == boost::json::value(c.local_day);
      EXPECT_EQ(bucket.at("orders"), boost::json::value(that_day ? 1 : 0)) << days.body;
    }
    const auto months =
        Get("/api/v1/reports/sales?from=2026-12-01&to=2027-01-31&interval=month", token);
    const auto& buckets = At(months.json, "data.buckets").as_array();
    ASSERT_EQ(buckets.size(), 2u) << months.body;
    // The month buckets come in date order, December first, and the order must be in exactly one
    // of them.
    const bool december = std::string(c.local_day) == "2026-12-31";
    EXPECT_EQ(buckets[0].at("orders"), boost::json::value(december ? 1 : 0));
    EXPECT_EQ(buckets[1].at("orders"), boost::json::value(december ? 0 : 1));
  }
}

TEST_F(ReportsTest, MalformedPeriodsAreRefused) {
  const std::string token = Merchant("Refusals", "UTC");
  // Both reports must refuse each of these, so products rejects a bad interval and sales a bad
  // limit. The two limits sit just outside 1 to 100. The long period is 1,101 days counting both
  // ends, against 1,096 for the three whole years accepted at the end of the test.
  const char* queries[] = {
      "",                                                 // from and to are required
      "from=2026-01-01",                                  //
      "from=2026-02-01&to=2026-01-31",                    // to before from
      "from=2020-01-01&to=2023-01-05",                    // more than three years
      "from=2026-02-30&to=2026-03-01",                    // no such day
      "from=2026-1-1&to=2026-03-01",                      // not YYYY-MM-DD
      "from=2026-01-01&to=2026-03-01&interval=year",      //
      "from=2026-01-01&to=2026-03-01&compare=last_year",  //
      "from=2026-01-01&to=2026-03-01&limit=0",            //
      "from=2026-01-01&to=2026-03-01&limit=101",          //
  };
  for (const char* q : queries) {
    for (const char* report : {"sales", "products"}) {
      const auto r = Get(std::string("/api/v1/reports/") + report + "?" + q, token);
      EXPECT_EQ(r.status, 400) << report << "?" << q << ": " << r.body;
      EXPECT_EQ(Str(r.json, "error.message"), "Invalid query parameters") << r.body;
    }
  }
  // Three whole years (one of them leap) are allowed.
  EXPECT_EQ(Get("/api/v1/reports/sales?from=2024-01-01&to=2026-12-31&interval=month", token).status,
            200);
}

}  // namespace
