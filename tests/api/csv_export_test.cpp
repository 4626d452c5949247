/*
 * Runs a live API server and checks its CSV exports of products, orders, stock movements and
 * reports against what the test put in. Each test signs up a merchant of its own, so the one
 * server can be shared without one test's rows showing in another's counts. Data goes in through
 * the API, or by SQL where many rows or chosen times are needed. The export is then fetched, read
 * back into a table whose row 0 is the header, and checked by column name and position, newest row
 * first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tests/support/api.hpp"
#include "tests/support/process.hpp"

namespace {

using testing_support::ApiServer;
using testing_support::At;
using testing_support::Str;

using Table = std::vector<std::vector<std::string>>;

// The server is started once for the suite and deleted after its last test. Tests must therefore
// use different merchant addresses and must not count on an empty database.
class CsvExportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new ApiServer(); }
  static void TearDownTestSuite() { delete server; }

  // Takes the store's id from the login token's claims, which lets a test write rows for that
  // store directly in SQL and compare the store_id column.
  static std::string StoreOf(const std::string& token) {
    return std::string(testing_support::TokenClaims(token).at("store_id").as_string());
  }
  // The body read back by Python's csv module: a real RFC 4180 reader, not this code's mirror.
  static Table Parse(const std::string& body) {
    const std::string dir = testing_support::MakeTempDir();
    testing_support::WriteFile(dir + "/export.csv", body);
    // The newline="" argument keeps Python from translating line breaks, so one inside a quoted
    // cell comes back as it was sent. The rows travel back as JSON because plain text output would
    // lose the borders between cells.
    const std::string json = testing_support::CommandOutput(
        "python3 -c 'import csv, json, sys; "
        "print(json.dumps(list(csv.reader(open(sys.argv[1], newline=\"\", "
        "encoding=\"utf-8\")))))' " +
        dir + "/export.csv");
    // The file may go only now: the command has finished reading it and its output is already held
    // in json.
    std::filesystem::remove_all(dir);
    Table table;
    const boost::json::value rows = boost::json::parse(json);
    for (const auto& row : rows.as_array()) {
      std::vector<std::string> cells;
      for (const auto& cell : row.as_array())
        cells.emplace_back(cell.as_string());
      table.push_back(std::move(cells));
    }
    return table;
  }
  // Looks a column up by its header, so the checks survive a change in column order. A missing
  // name fails the test but still returns 0, a valid index, so the caller runs on to its other
  // checks.
  static size_t Column(const Table& t, const std::string& name) {
    // at() throws on a table with no rows, so an empty body ends the test instead of reading past
    // the end.
    for (size_t i = 0; i < t.at(0).size(); ++i) {
      if (t[0][i] == name)
        return i;
    }
    ADD_FAILURE() << "no column " << name;
    return 0;
  }
  // A CSV file can be asked for by format=csv in the path or by an Accept header passed here; with
  // neither, the same path answers JSON.
  static ApiServer::Reply Get(const std::string& path, const std::string& token,
                              const std::map<std::string, std::string>& headers = {}) {
    return server->Call("GET", path, "", token, headers);
  }
  static inline ApiServer* server = nullptr;
};

// More rows than a page, many sharing one creation time: every product comes out once, in the
// list's order, a page at a time, with spreadsheet formulas neutralised and awkward texts intact.
TEST_F(CsvExportTest, ProductListExportsEveryMatchingRowOnce) {
  const std::string token = server->MerchantToken("csv-products@example.com", "CSV Products");
  const std::string store = StoreOf(token);
  // Integer division puts the rows on five creation times: g = 499 gives hour 0, g = 500 hour 1
  // and g = 2345 hour 4. With up to 500 rows on one time, paging by time alone could repeat or
  // skip rows where a page ends inside a tie.
  server->Database().Query(R"(
      INSERT INTO products (store_id, name, sku, price, stock_quantity, is_active, created_at,
                            updated_at)
      SELECT $1, 'Bulk ' || g, 'B-' || g, 1.5, g, true,
             timestamptz '2026-01-01 00:00Z' + (g / 500) * interval '1 hour', now()
      FROM generate_series(1, 2345) AS g)",
                           pg::Args(store));
  const std::string formula = R"(=HYPERLINK("http://evil.example","Click"))";
  const std::string awkward = "Comma, \"quote\"\nand a new line";
  // The order matters: 'Awkward' is created last, so it must be row 1 of the export and the
  // formula row 2.
  for (const std::string& name : {formula, std::string("Awkward")}) {
    boost::json::object body{{"name", name}, {"price", 2}, {"stock_quantity", 1}};
    ASSERT_EQ(server->Call("POST", "/api/v1/products", boost::json::serialize(body), token).status,
              201);
  }
  // A name takes no line break now; one stored before that rule is still exported whole.
  server->Database().Query("UPDATE products SET name = $2 WHERE store_id = $1 AND name = 'Awkward'",
                           pg::Args(store, awkward));
  // Another store's products never show.
  const std::string other = server->MerchantToken("csv-other@example.com", "CSV Other");
  ASSERT_EQ(
      server->Call("POST", "/api/v1/products", R"({"name":"Theirs","price":1})", other).status,
      201);

  const auto r = Get("/api/v1/products?format=csv", token);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_NE(r.head.find("Content-Type: text/csv; charset=utf-8"), std::string::npos) << r.head;
  EXPECT_NE(r.head.find("Content-Disposition: attachment; filename=\"products.csv\""),
            std::string::npos)
      << r.head;
  EXPECT_NE(r.head.find("Transfer-Encoding: chunked"), std::string::npos) << r.head;
  // A chunked answer sends its status before the rows, so the 200 above does not show that the
  // body reached its end.
  EXPECT_FALSE(r.truncated);
  const Table t = Parse(r.body);
  // The header, 2345 inserted rows and two created through the API make 2348. It is an ASSERT
  // because the lines below index into the table.
  ASSERT_EQ(t.size(), 1u + 2345u + 2u);
  EXPECT_EQ(t[0][0], "id");
  const size_t id = Column(t, "id"), name = Column(t, "name"), store_col = Column(t, "store_id"),
               price = Column(t, "price"), created = Column(t, "created_at");
  std::set<std::string> ids;
  for (size_t i = 1; i < t.size(); ++i) {
    ids.insert(t[i][id]);
    EXPECT_EQ(t[i][store_col], store);
    if (i > 1) {
      // This compares text, which follows time order because the rows share one format and one
      // offset.
      EXPECT_GE(t[i - 1][created], t[i][created]) << "row " << i;  // newest first
    }
  }
  // 2347 different ids in 2347 data rows means no row came twice and, with the size checked above,
  // none was left out.
  EXPECT_EQ(ids.size(), 2347u);
  EXPECT_EQ(t[1][name], awkward);        // the newest
  EXPECT_EQ(t[2][name], "'" + formula);  // shown as text by a spreadsheet
  // Amounts with two decimals; a product without tags or images has empty cells, not "null".
  EXPECT_EQ(t[1][price], "2.00");
  // The last row is the oldest, one of the bulk rows inserted at 1.5.
  EXPECT_EQ(t.back()[price], "1.50");
  EXPECT_EQ(t[1][Column(t, "tags")], "");
  EXPECT_EQ(t[1][Column(t, "images")], "");

  // The list's search applies, asked for by Accept as well.
  const auto found = Get("/api/v1/products?search=Bulk%2012", token, {{"Accept", "text/csv"}});
  const auto listed = Get("/api/v1/products?search=Bulk%2012&page_size=100", token);
  // The total counts the matches beyond the listed page too, so it can be compared with the whole
  // file less its header.
  EXPECT_EQ(Parse(found.body).size() - 1,
            static_cast<size_t>(At(listed.json, "data.total").as_int64()));

  // A refused search is an ordinary error answer, not a CSV file.
  const auto refused = Get("/api/v1/products?format=csv&search=" + std::string(101, 'x'), token);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.head.find("application/json"), std::string::npos);
}

// Orders 0, 1 and 2 are created in that order, so under the header they stand in rows 3, 2 and 1.
TEST_F(CsvExportTest, OrdersAndStockMovementsFollowTheirFilters) {
  const std::string token = server->MerchantToken("csv-orders@example.com", "CSV Orders");
  const auto product =
      server->Call("POST", "/api/v1/products",
                   R"({"name":"Mug","sku":"MUG-1","price":4,"stock_quantity":50})", token);
  ASSERT_EQ(product.status, 201);
  const std::string product_id = Str(product.json, "data.id");
  std::vector<std::string> orders;
  for (int i = 0; i < 3; ++i) {
    // Two at 4 each gives the 8.00 checked below, and takes 2 from stock per order. The leading @
    // can start a formula in a spreadsheet, so the export must put a quote before it.
    const auto o = server->Call("POST", "/api/v1/orders",
                                R"({"customer_name":"@Buyer )" + std::to_string(i) +
                                    R"(","items":[{"product_id":")" + product_id +
                                    R"(","quantity":2,"unit_price":4}]})",
                                token);
    ASSERT_EQ(o.status, 201) << o.body;
    orders.push_back(Str(o.json, "data.id"));
  }
  // Deleting cancels the order instead of removing it: it stays in the full export, leaves the
  // PENDING one and returns its 2 to stock.
  ASSERT_EQ(server->Call("DELETE", "/api/v1/orders/" + orders[0], "", token).status, 200);

  // Times are written on the store's clock, with its offset.
  ASSERT_EQ(server->Call("PUT", "/api/v1/settings", R"({"timezone":"Africa/Lagos"})", token).status,
            200);
  const Table all = Parse(Get("/api/v1/orders?format=csv", token).body);
  ASSERT_EQ(all.size(), 4u);
  // Lagos keeps +01:00 all year, so this holds on whatever date the test runs.
  EXPECT_TRUE(all[1][Column(all, "created_at")].ends_with("+01:00"))
      << all[1][Column(all, "created_at")];
  EXPECT_TRUE(std::ranges::find(all[0], "order_items") == all[0].end())
      << "an export row is the order alone";
  EXPECT_EQ(all[3][Column(all, "customer_name")], "'@Buyer 0");
  EXPECT_EQ(all[3][Column(all, "status")], "CANCELLED");
  EXPECT_EQ(all[3][Column(all, "total_amount")], "8.00");
  const Table pending = Parse(Get("/api/v1/orders?format=csv&status=PENDING", token).body);
  // The header and orders 2 and 1; order 0 is cancelled.
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[1][Column(pending, "id")], orders[2]);

  // initial stock, three sales and the cancellation's return, newest first
  const auto moved = Get("/api/v1/inventory/" + product_id + "/movements?format=csv", token);
  EXPECT_NE(moved.head.find("filename=\"stock-movements.csv\""), std::string::npos);
  const Table m = Parse(moved.body);
  // Row 1 is the return of 2, rows 2 to 4 are the sales of -2 and row 5 is the initial stock.
  ASSERT_EQ(m.size(), 6u) << moved.body;
  EXPECT_EQ(m[1][Column(m, "change")], "2");
  EXPECT_EQ(m[2][Column(m, "change")], "-2");
  EXPECT_EQ(m[5][Column(m, "reason")], "initial");
  // Each line names its product as people know it, beside its id.
  EXPECT_EQ(m[1][Column(m, "product_id")], product_id);
  EXPECT_EQ(m[1][Column(m, "product_name")], "Mug");
  EXPECT_EQ(m[1][Column(m, "sku")], "MUG-1");
  const Table sales = Parse(Get("/api/v1/inventory/movements?format=csv&reason=sale", token).body);
  // The header and three sales: the cancellation added a movement of its own and left the sale's
  // line in place.
  EXPECT_EQ(sales.size(), 4u);
  EXPECT_EQ(Get("/api/v1/inventory/movements?format=csv&reason=bogus", token).status, 400);
}

TEST_F(CsvExportTest, ReportsAsFiles) {
  const std::string token = server->MerchantToken("csv-reports@example.com", "CSV Reports");
  const auto sales = Get("/api/v1/reports/sales?from=2026-03-01&to=2026-03-03&format=csv", token);
  ASSERT_EQ(sales.status, 200) << sales.body;
  EXPECT_NE(sales.head.find("filename=\"sales-2026-03-01-2026-03-03.csv\""), std::string::npos);
  const Table days = Parse(sales.body);
  // Both ends of the period count, so 1 to 3 March gives three days under the header. A day
  // without orders still has its line, with 0.
  ASSERT_EQ(days.size(), 4u);
  EXPECT_EQ(days[0][0], "start");
  EXPECT_EQ(days[3][0], "2026-03-03");
  EXPECT_EQ(days[3][Column(days, "orders")], "0");

  const auto products = Get("/api/v1/reports/products?from=2026-03-01&to=2026-03-03", token,
                            {{"Accept", "text/csv"}});
  ASSERT_EQ(products.status, 200);
  const Table lines = Parse(products.body);
  // With nothing sold the file is the header alone, not an empty body.
  ASSERT_EQ(lines.size(), 1u);
  // Unlike the checks by name, this one fixes the exact columns and their order.
  EXPECT_EQ(lines[0], (std::vector<std::string>{"ranking", "product_id", "product_name", "sku",
                                                "category", "quantity_sold", "revenue"}));
}

}  // namespace
