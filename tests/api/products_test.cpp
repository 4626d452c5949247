/*
 * Runs the product, inventory and image-upload endpoints against a live server and compares the
 * JSON, log output and files that come back. The ProductsTest cases share one server and two
 * stores, so a case that asserts totals or whole lists first makes a store of its own and passes
 * that store's token explicitly. Requests go through Call, Create turns a successful creation into
 * an id for the next step, and ExpectError checks the three parts of a refusal. Some cases write
 * to the database directly, to force equal timestamps, races or changes the API did not make. The
 * case that drops an index and restarts the server uses a separate instance.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <future>
#include <set>
#include <thread>

#include "tests/support/api.hpp"

namespace {

using testing_support::ApiServer;
using testing_support::At;
using testing_support::Str;

// State lives as long as the suite, so products left by one case stay visible to later ones in the
// same store. An account made here or in a case needs an email no other case uses.
class ProductsTest : public ::testing::Test {
 protected:
  // Runs once before the first case. The server must exist before the tokens, since both are
  // obtained from it.
  static void SetUpTestSuite() {
    uploads = testing_support::MakeTempDir();
    // The upload limit is kept tiny so that the image case can exceed it with a body of 2001
    // bytes. The directory is kept in a static because that case also looks for files on disk.
    server = new ApiServer("[upload]\nupload_path = " + uploads + "\nmax_file_size = 2000\n");
    token = server->MerchantToken("products@example.com", "Products Shop");
    other = server->MerchantToken("other-products@example.com", "Other Products Shop");
  }
  static void TearDownTestSuite() { delete server; }

  // The default for t is the static member, read at each call, so it has the value SetUpTestSuite
  // stored. A local variable named token in a case does not change that default: such a case must
  // pass its token itself, or the request goes to the shared store.
  static ApiServer::Reply Call(const std::string& m, const std::string& p,
                               const std::string& b = "", const std::string& t = token,
                               const std::map<std::string, std::string>& h = {}) {
    return server->Call(m, p, b, t, h);
  }
  static std::string Create(const std::string& body, const std::string& as = token) {
    const auto r = Call("POST", "/api/v1/products", body, as);
    // A function that returns a value cannot use ASSERT, so a failed creation is recorded here and
    // the case goes on with whatever id Str finds.
    EXPECT_EQ(r.status, 201) << r.body;
    return Str(r.json, "data.id");
  }
  // Details are compared in full, so the wording of validation and decoding errors is part of what
  // these cases fix.
  static void ExpectError(const ApiServer::Reply& r, int status, const std::string& message,
                          const std::string& details) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(Str(r.json, "error.message"), message) << r.body;
    EXPECT_EQ(Str(r.json, "error.details"), details) << r.body;
  }

  static inline ApiServer* server = nullptr;
  static inline std::string uploads, token, other;
};

TEST_F(ProductsTest, CreateAndRead) {
  // The cost price is 0.3 with floating-point noise in its last digit. It must be accepted and
  // come back as 0.3, while 12.345 below is refused for having real extra decimals.
  const auto created = Call("POST", "/api/v1/products",
                            R"({"name":"Mug","price":12.3,"stock_quantity":5,"sku":"M-1",)"
                            R"("cost_price":0.30000000000000004})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(At(created.json, "data.low_stock_threshold"), boost::json::value(10));
  EXPECT_EQ(Str(created.json, "data.unit"), "piece");
  EXPECT_EQ(Str(created.json, "data.status"), "active");
  // Tags and images that were not given are answered as null, not as empty lists.
  EXPECT_TRUE(At(created.json, "data.tags").is_null());
  EXPECT_TRUE(At(created.json, "data.images").is_null());
  const std::string id = Str(created.json, "data.id");
  const auto read = Call("GET", "/api/v1/products/" + id);
  // The answer to the creation and a later read show the same amounts, as numbers.
  for (const auto* r : {&created, &read}) {
    // Compares the raw text, because parsing would hide how the amounts are written. It fixes the
    // order of the three members, their form as bare numbers, and 0 for a compare_at_price that
    // was not sent.
    EXPECT_NE(r->body.find(R"("price":12.3,"cost_price":0.3,"compare_at_price":0,)"),
              std::string::npos)
        << r->body;
  }
  // Times are answered to the microsecond the database keeps: the creation shows what reads do.
  for (const char* time : {"data.created_at", "data.updated_at"})
    EXPECT_EQ(Str(created.json, time), Str(read.json, time));

  // Each body breaks one rule. A price of 0 is reported as 'required' while -1 is reported as
  // 'gt', so zero counts as not given. An amount of 1e13 is written out in full in the message.
  struct Case {
    // An owned string, because some bodies are put together at run time around a long name or
    // description.
    std::string body;
    const char* details;
  } refused[] = {
      {R"({"name":"Zero","price":0})",
       "Key: 'CreateProductRequest.Price' Error:Field validation for 'Price' failed on the "
       "'required' tag"},
      {R"({"name":"Neg","price":-1})",
       "Key: 'CreateProductRequest.Price' Error:Field validation for 'Price' failed on the 'gt' "
       "tag"},
      {R"({"name":"Cents","price":12.345})",
       "json: cannot unmarshal number 12.345 into field CreateProductRequest.price: more than 2 "
       "decimal places"},
      {R"({"name":"Huge","price":1,"cost_price":1e13})",
       "json: cannot unmarshal number 10000000000000 into field CreateProductRequest.cost_price: "
       "out of range"},
      {R"({"name":")" + std::string(256, 'n') + R"(","price":1})",
       "Key: 'CreateProductRequest.Name' Error:Field validation for 'Name' failed on the 'max' "
       "tag"},
      // Numbers that make no sense, and texts beyond their kind's size.
      {R"({"name":"Owed","price":1,"stock_quantity":-1})",
       "Key: 'CreateProductRequest.StockQuantity' Error:Field validation for 'StockQuantity' "
       "failed on the 'min' tag"},
      {R"({"name":"Free","price":1,"cost_price":-0.01})",
       "Key: 'CreateProductRequest.CostPrice' Error:Field validation for 'CostPrice' failed on "
       "the 'min' tag"},
      {R"({"name":"Light","price":1,"weight":-2})",
       "Key: 'CreateProductRequest.Weight' Error:Field validation for 'Weight' failed on the "
       "'min' tag"},
      {R"({"name":"Low","price":1,"low_stock_threshold":-5})",
       "Key: 'CreateProductRequest.LowStockThreshold' Error:Field validation for "
       "'LowStockThreshold' failed on the 'min' tag"},
      {R"({"name":"Long","price":1,"description":")" + std::string(10001, 'd') + R"("})",
       "Key: 'CreateProductRequest.Description' Error:Field validation for 'Description' failed "
       "on the 'max' tag"},
      {"", "EOF"},
  };
  for (const auto& c : refused)
    ExpectError(Call("POST", "/api/v1/products", c.body), 400, "Invalid request body", c.details);
  // The other side of the name limit: 255 characters are accepted, where 256 were refused above.
  EXPECT_EQ(
      Call("POST", "/api/v1/products", R"({"name":")" + std::string(255, 'n') + R"(","price":1})")
          .status,
      201);

  // Without a store in the token the list and creation stop at once.
  const std::string no_store(
      server->SignUpAndLogin("nostore-products@example.com").at("access_token").as_string());
  // This account has signed up but has no store, so its token carries none. The details are empty
  // because the request is refused before anything else is looked at.
  ExpectError(Call("GET", "/api/v1/products", "", no_store), 400, "Store ID required", "");
  ExpectError(Call("POST", "/api/v1/products", R"({"name":"x","price":1})", no_store), 400,
              "Store ID required", "");
  // The database refuses the empty store id; its own words stay out of the answer.
  ExpectError(Call("GET", "/api/v1/products/low-stock", "", no_store), 400,
              "Failed to get low stock products", "a value has the wrong form for its field");
}

// The product is created with the second store's token, and the requests below use the default
// token of the first.
TEST_F(ProductsTest, OtherStoresProductsAreMissing) {
  const std::string id = Create(R"({"name":"Theirs","price":3})", other);
  ExpectError(Call("GET", "/api/v1/products/" + id), 404, "Product not found", "product not found");
  // Another store's product, an unknown one and an id that cannot exist all read as missing.
  for (const std::string& missing :
       {id, std::string("6f9619ff-8b86-4011-b42d-00c04fc964ff"), std::string("not-a-uuid")}) {
    // Reading, updating, deleting and setting stock must give the same answer for all three ids,
    // so a caller cannot tell a product of another store from one that does not exist.
    ExpectError(Call("GET", "/api/v1/products/" + missing), 404, "Product not found",
                "product not found");
    ExpectError(Call("PUT", "/api/v1/products/" + missing, R"({"name":"Mine"})"), 404,
                "Product not found", "product not found");
    ExpectError(Call("DELETE", "/api/v1/products/" + missing), 404, "Product not found",
                "product not found");
    // The body is valid, so the refusal comes from the product and not from the quantity.
    ExpectError(Call("PATCH", "/api/v1/inventory/" + missing, R"({"quantity":3})"), 404,
                "Product not found", "product not found");
    EXPECT_EQ(Str(Call("GET", "/api/v1/products/" + missing).json, "error.code"), "not_found");
  }
}

TEST_F(ProductsTest, UpdateDeleteAndStock) {
  const std::string id = Create(R"({"name":"Lamp","price":20,"stock_quantity":4})");
  // An update changes what it carries: price goes from 20 to 25 and stock from 4 to 9. A null name
  // counts as not sent, so the name stays Lamp.
  ASSERT_EQ(Call("PUT", "/api/v1/products/" + id, R"({"price":25,"name":null,"stock_quantity":9})")
                .status,
            200);
  auto read = Call("GET", "/api/v1/products/" + id);
  EXPECT_EQ(Str(read.json, "data.name"), "Lamp");
  EXPECT_EQ(At(read.json, "data.price"), boost::json::value(25));
  EXPECT_EQ(At(read.json, "data.stock_quantity"), boost::json::value(9));
  ExpectError(
      Call("PUT", "/api/v1/products/" + id, R"({"price":"x"})"), 400, "Invalid request body",
      "json: cannot unmarshal string into field UpdateProductRequest.price of type float64");
  // An update meets the rules of a creation for every member it carries.
  struct Update {
    const char* body;
    const char* details;
  } bad_updates[] = {
      {R"({"price":-5})",
       "Key: 'UpdateProductRequest.Price' Error:Field validation for 'Price' failed on the 'gt' "
       "tag"},
      {R"({"name":""})",
       "Key: 'UpdateProductRequest.Name' Error:Field validation for 'Name' failed on the 'min' "
       "tag"},
      {R"({"stock_quantity":-1})",
       "Key: 'UpdateProductRequest.StockQuantity' Error:Field validation for 'StockQuantity' "
       "failed on the 'min' tag"},
  };
  // These share the message of a refused creation, but the details name UpdateProductRequest. An
  // empty name fails 'min' here.
  for (const auto& u : bad_updates) {
    ExpectError(Call("PUT", "/api/v1/products/" + id, u.body), 400, "Invalid request body",
                u.details);
  }

  // The inventory endpoint answers "Quantity required" for each of these, even when a quantity was
  // sent but is negative or fractional. Only the details tell the cases apart.
  struct Case {
    const char* body;
    const char* details;
  } refused[] = {
      {R"({})",
       "Key: 'Quantity' Error:Field validation for 'Quantity' failed on the 'required' tag"},
      {R"({"quantity":-2})",
       "Key: 'Quantity' Error:Field validation for 'Quantity' failed on the 'min' tag"},
      {R"({"quantity":1.5})",
       "json: cannot unmarshal number 1.5 into field quantity of type int64"}};
  for (const auto& c : refused)
    ExpectError(Call("PATCH", "/api/v1/inventory/" + id, c.body), 400, "Quantity required",
                c.details);
  // A quantity replaces the stock instead of adding to it: 9 becomes 1.
  const auto set = Call("PATCH", "/api/v1/inventory/" + id, R"({"quantity":1})");
  EXPECT_EQ(Str(set.json, "data.message"), "Stock updated successfully");
  EXPECT_EQ(At(Call("GET", "/api/v1/products/" + id).json, "data.stock_quantity"),
            boost::json::value(1));
  ASSERT_TRUE(server->Process().WaitForStdout("Stock updated for product Lamp: 9 -\\u003e 1"));

  // is_active false hides the product like a delete.
  const std::string hidden = Create(R"({"name":"Hidden","price":1})");
  // The update itself succeeds with 200; only the reads after it answer 404.
  ASSERT_EQ(Call("PUT", "/api/v1/products/" + hidden, R"({"is_active":false})").status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/products/" + hidden).status, 404);

  const auto deleted = Call("DELETE", "/api/v1/products/" + id);
  EXPECT_EQ(Str(deleted.json, "data.message"), "Product deleted successfully");
  EXPECT_EQ(Call("GET", "/api/v1/products/" + id).status, 404);
  // Deleting twice is an error: the second call finds no product.
  ExpectError(Call("DELETE", "/api/v1/products/" + id), 404, "Product not found",
              "product not found");
}

// Six saves race six decrements of one, so 100 must end at 94. A save that wrote back the stock it
// had read earlier would undo decrements made in between and leave more than 94.
TEST_F(ProductsTest, ConcurrentStockChangesAreNotLost) {
  const std::string id = Create(R"({"name":"Busy","price":2,"stock_quantity":100})");
  // A product save and a relative stock change racing: the change must survive the save.
  std::vector<std::future<int>> calls;
  for (int i = 0; i < 6; ++i) {
    // The async policy starts a thread at once. A deferred call would run only inside get(), one
    // after another, and nothing would race. The id is captured by reference, which holds because
    // every future is collected before the case ends.
    calls.push_back(std::async(std::launch::async, [&id] {
      return server->Call("PUT", "/api/v1/products/" + id, R"({"description":"edited"})", token)
          .status;
    }));
    calls.push_back(std::async(std::launch::async, [&id] {
      // The subtraction is done by the database in one statement, so the decrements cannot
      // overwrite each other; a loss can only come from the saves.
      server->Database().Query(
          "UPDATE products SET stock_quantity = stock_quantity - 1 WHERE id = $1", pg::Args(id));
      // Gives both kinds of call the same result type, so one loop can check them all. A failed
      // statement is not expected to reach this line.
      return 200;
    }));
  }
  // Waits for all the calls; reading the stock earlier could see a count that is still changing.
  for (auto& f : calls)
    EXPECT_EQ(f.get(), 200);
  EXPECT_EQ(At(Call("GET", "/api/v1/products/" + id).json, "data.stock_quantity"),
            boost::json::value(94));
}

TEST_F(ProductsTest, PagingSortingAndSearch) {
  // Hides the shared token on purpose: the totals below need a store with exactly these 25
  // products.
  const std::string token = server->MerchantToken("paging@example.com", "Paging Shop");
  for (int i = 0; i < 25; ++i) {
    // Names run from Item 100 to Item 124 and prices from 1 to 25, in order of creation, so the
    // expected first row is known for either sort. Only Item 103 has a percent sign, in its
    // description.
    Create(R"({"name":"Item )" + std::to_string(100 + i) + R"(","price":)" + std::to_string(i + 1) +
               R"(,"description":")" + (i == 3 ? "50% off" : "plain") + "\"}",
           token);
  }
  struct Case {
    const char* query;
    // Here count is the rows on the page and total the rows that match. Pages are rounded up: 25
    // rows at 10 a page make 3, the last with 5. Page 9 is empty but keeps its number and the
    // total, a size of 1000 is cut to 100, and a page of 0 or a negative size falls back to 1 and
    // 20.
    int64_t count, page, page_size, total_pages, total;
  } cases[] = {{"", 20, 1, 20, 2, 25},
               {"?page_size=10", 10, 1, 10, 3, 25},
               {"?page=3&page_size=10", 5, 3, 10, 3, 25},
               {"?page=9", 0, 9, 20, 2, 25},
               {"?page=abc&search=Item%20101", 20, 1, 20, 2, 25},
               {"?page=0&page_size=-5", 20, 1, 20, 2, 25},
               // A search is a literal substring: % and _ match themselves only.
               {"?search=%25", 1, 1, 20, 1, 1},
               {"?search=_", 0, 1, 20, 0, 0},
               {"?search=50%25", 1, 1, 20, 1, 1},
               {"?page_size=1000", 25, 1, 100, 1, 25},
               {"?search=item%20124", 1, 1, 20, 1, 1}};
  for (const auto& c : cases) {
    const auto r = Call("GET", std::string("/api/v1/products") + c.query, "", token);
    // Stops here on a failure, since the lines below need a list in the answer.
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    EXPECT_EQ(At(r.json, "data.data").as_array().size(), static_cast<size_t>(c.count)) << c.query;
    EXPECT_EQ(At(r.json, "data.page"), boost::json::value(c.page)) << c.query;
    EXPECT_EQ(At(r.json, "data.page_size"), boost::json::value(c.page_size)) << c.query;
    EXPECT_EQ(At(r.json, "data.total_pages"), boost::json::value(c.total_pages)) << c.query;
    EXPECT_EQ(At(r.json, "data.total"), boost::json::value(c.total)) << c.query;
  }
  // Gives the name in the first row. The at(0) throws on an empty list, so it is meant for queries
  // that match something.
  auto first = [&](const std::string& q) {
    const auto r = Call("GET", "/api/v1/products" + q, "", token);
    return std::string(At(r.json, "data.data").as_array().at(0).at("name").as_string());
  };
  // Column and direction are accepted in any case. The lowest price, 1, belongs to Item 100.
  EXPECT_EQ(first("?sort_by=PRICE&sort_dir=ASC"), "Item 100");
  EXPECT_EQ(first("?sort_by=price&sort_dir=sideways"), "Item 124");  // bad direction: desc
  EXPECT_EQ(first("?sort_by=nope;drop&sort_dir=asc"), "Item 100");   // bad column: created_at
  // One character over the limit: a search that is too long is refused, not shortened.
  const auto long_search =
      Call("GET", "/api/v1/products?search=" + std::string(101, 'x'), "", token);
  EXPECT_EQ(long_search.status, 400) << long_search.body;
  EXPECT_EQ(Str(long_search.json, "error.details"), "search: at most 100 characters");
  // The inventory list pages by the same rule: 25 products at 5 a page make 5 pages.
  const auto inventory = Call("GET", "/api/v1/inventory?page_size=5", "", token);
  EXPECT_EQ(At(inventory.json, "data.total_pages"), boost::json::value(5));

  const std::string empty = server->MerchantToken("empty@example.com", "Empty Shop");
  const auto none = Call("GET", "/api/v1/products", "", empty);
  // The whole body is compared, so an empty store must answer an empty list and not null, with 0
  // pages while the page number stays 1.
  EXPECT_EQ(
      none.body,
      R"({"success":true,"data":{"data":[],"total":0,"page":1,"page_size":20,"total_pages":0}})");
}

// Products made in the same instant still page one after another: none is shown twice or
// skipped, in either direction.
TEST_F(ProductsTest, PagesOfProductsMadeAtOnceNeverOverlap) {
  const std::string token = server->MerchantToken("ties@example.com", "Ties Shop");
  for (int i = 0; i < 7; ++i)
    Create(R"({"name":"Tie )" + std::to_string(i) + R"(","price":2})", token);
  const std::string store(testing_support::TokenClaims(token).at("store_id").as_string());
  // With one created_at for all seven, that column cannot order them. Without a further, unique
  // sort key the database may order equal rows differently for each page.
  server->Database().Query(
      "UPDATE products SET created_at = '2026-01-01 00:00Z' WHERE store_id = $1", pg::Args(store));
  for (const char* dir : {"desc", "asc"}) {
    SCOPED_TRACE(dir);
    std::vector<std::string> seen;
    // Seven products at two a page fill four pages: 2, 2, 2 and 1.
    for (int page = 1; page <= 4; ++page) {
      const auto r = Call("GET",
                          "/api/v1/products?page_size=2&sort_dir=" + std::string(dir) +
                              "&page=" + std::to_string(page),
                          "", token);
      ASSERT_EQ(r.status, 200) << r.body;
      for (const auto& p : At(r.json, "data.data").as_array())
        seen.emplace_back(p.at("id").as_string());
    }
    std::set<std::string> distinct(seen.begin(), seen.end());
    // Both sizes are needed. One product shown twice and another skipped would still give seven
    // rows, but only six distinct ids.
    EXPECT_EQ(seen.size(), 7u);
    EXPECT_EQ(distinct.size(), 7u);
  }
}

// A search's total follows every change it could see, whether made through the API or not;
// paging through the same search keeps its total.
TEST_F(ProductsTest, SearchTotalsFollowTheCatalogue) {
  const std::string token = server->MerchantToken("search-totals@example.com", "Search Totals");
  const std::string store(testing_support::TokenClaims(token).at("store_id").as_string());
  std::vector<std::string> ids;
  ids.reserve(5);
  for (int i = 0; i < 5; ++i)
    ids.push_back(Create(R"({"name":"Lamp )" + std::to_string(i) + R"(","price":2})", token));
  // The page size of 2 is smaller than the totals asked for, so the answer cannot come from
  // counting the rows returned.
  const auto total = [&](const std::string& query) {
    const auto r = Call("GET", "/api/v1/products?page_size=2&" + query, "", token);
    EXPECT_EQ(r.status, 200) << r.body;
    return At(r.json, "data.total").as_int64();
  };
  EXPECT_EQ(total("search=lamp"), 5);
  EXPECT_EQ(total("search=lamp&page=2"), 5);
  // Far past the last page there are no rows to count, and the total must still be 5.
  EXPECT_EQ(total("search=lamp&page=9"), 5);
  // The changes add up, and each pair is the state after its statement. Product 0 stops matching
  // as Chair, then matches again through its description. Product 1 is hidden, so its new sku
  // LAMP-X changes nothing until it is active again, which brings both counts to 5. The last
  // statement touches no searched text and must move neither.
  struct Change {
    std::string sql;
    int64_t lamps, all;
  } changes[] = {
      {"UPDATE products SET name = 'Chair' WHERE id = '" + ids[0] + "'", 4, 5},
      {"UPDATE products SET is_active = false WHERE id = '" + ids[1] + "'", 3, 4},
      {"UPDATE products SET description = 'goes with a lamp' WHERE id = '" + ids[0] + "'", 4, 4},
      {"UPDATE products SET sku = 'LAMP-X', name = 'Stool' WHERE id = '" + ids[1] + "'", 4, 4},
      {"UPDATE products SET is_active = true WHERE id = '" + ids[1] + "'", 5, 5},
      {"UPDATE products SET stock_quantity = 40, price = 3 WHERE store_id = '" + store + "'", 5, 5},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.sql);
    // Plain SQL, so a total kept up to date only by the API's own writes would be stale here.
    server->Database().Query(c.sql);
    EXPECT_EQ(total("search=lamp"), c.lamps);
    EXPECT_EQ(total(""), c.all);
  }
  // Matches inside the name and in lower case, and raises the count from 5 to 6. Deleting one lamp
  // through the API then takes it back to 5.
  Create(R"({"name":"Desk lamp","price":2})", token);
  EXPECT_EQ(total("search=lamp"), 6);
  ASSERT_EQ(Call("DELETE", "/api/v1/products/" + ids[2], "", token).status, 200);
  EXPECT_EQ(total("search=lamp"), 5);
  EXPECT_EQ(total(""), 5);
}

// Where the database could not take the trigram index, the server says so once at start and a
// search reads the store's catalogue instead, with the same answers.
TEST(ProductSearch, WithoutTheTrigramIndexSearchesStillAnswerAndTheStartSaysWhy) {
  // A server of its own, because the dropped index and the restart would disturb the cases that
  // share one.
  ApiServer api;
  constexpr const char* kWarning = "Product search runs without its trigram index";
  // Must hold before the index is dropped; otherwise the warning found after the restart would
  // prove nothing.
  EXPECT_EQ(api.Process().Stdout().find(kWarning), std::string::npos);
  const std::string token = api.MerchantToken("no-trigrams@example.com", "No Trigrams");
  for (const char* name : {"Red cup", "Blue cup", "Plate"}) {
    ASSERT_EQ(api.Call("POST", "/api/v1/products",
                       R"({"name":")" + std::string(name) + R"(","price":1})", token)
                  .status,
              201);
  }
  api.Database().Query("DROP INDEX products_search");
  // The warning belongs to the start, so the server has to start again with the index gone.
  api.KillAndRestart();
  EXPECT_NE(api.Process().Stdout().find(kWarning), std::string::npos);
  // Capitals find both "Red cup" and "Blue cup" but not "Plate", so ignoring case does not depend
  // on the index.
  const auto r = api.Call("GET", "/api/v1/products?search=CUP", "", token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(At(r.json, "data.total"), boost::json::value(2));
  EXPECT_EQ(At(r.json, "data.data").as_array().size(), 2u);
}

TEST_F(ProductsTest, LowStockList) {
  const std::string token = server->MerchantToken("lowstock@example.com", "Low Stock Shop");
  Create(R"({"name":"Zero","price":1,"stock_quantity":0})", token);
  const std::string minus = Create(R"({"name":"Minus","price":1,"stock_quantity":1})", token);
  // A creation refuses negative stock, so the product starts at 1 and a relative adjustment of -4
  // takes it to -3.
  ASSERT_EQ(Call("PATCH", "/api/v1/inventory/" + minus, R"({"adjustment":-4})", token).status, 200);
  // Has stock left, and is expected to stay out of the list even though 1 is under its own
  // threshold of 10.
  Create(R"({"name":"One","price":1,"stock_quantity":1,"low_stock_threshold":10})", token);
  const auto r = Call("GET", "/api/v1/products/low-stock", "", token);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto& list = At(r.json, "data").as_array();
  ASSERT_EQ(list.size(), 2u);
  // Lowest stock first: -3 comes before 0, although Zero was created earlier.
  EXPECT_EQ(std::string(list[0].at("name").as_string()), "Minus");
  EXPECT_EQ(std::string(list[1].at("name").as_string()), "Zero");
  const std::string empty = server->MerchantToken("lowstock-empty@example.com", "Low Empty Shop");
  EXPECT_EQ(Call("GET", "/api/v1/products/low-stock", "", empty).body,
            R"({"success":true,"data":[]})");
}

TEST_F(ProductsTest, ImageUploadIsKeptAndServed) {
  const std::string id = Create(R"({"name":"Pic","price":1})");
  // The eight-byte PNG signature, then nine bytes that include a zero. The explicit lengths keep
  // that zero, which would otherwise end the string, so the upload is tested with binary data.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("pixels\0\x01\x02", 9);
  // Builds a multipart body with a single image part. The file name and part type claim PNG
  // whatever the bytes are, so a refusal below can only come from the content. An empty product_id
  // means the product made above.
  auto upload = [&](const std::string& bytes, const std::string& product_id = "") {
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.png\"\r\n"
        "Content-Type: image/png\r\n\r\n" +
        bytes + "\r\n--XyZ--\r\n";
    return Call("POST", "/api/v1/products/" + (product_id.empty() ? id : product_id) + "/image",
                body, token, {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  };
  const auto ok = upload(png);
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The path ends as the bytes are: a PNG is a .png.
  EXPECT_EQ(Str(ok.json, "data.image_url"), "/uploads/products/" + id + ".png");
  // The id written another way names the same product and the same file.
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative values. Only the
  // hex letters of the id change.
  for (char& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const auto again = upload(png, upper);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Str(again.json, "data.image_url"), "/uploads/products/" + id + ".png");
  // Held by value, because the reply it is read from is gone at the end of this statement.
  const auto images = At(Call("GET", "/api/v1/products/" + id).json, "data.images");
  ASSERT_TRUE(images.is_array());
  // The second upload replaced the first image instead of adding another.
  EXPECT_EQ(images.as_array().size(), 1u);
  const auto served = server->Call("GET", "/uploads/products/" + id + ".png");
  EXPECT_EQ(served.status, 200);
  // Byte for byte, including the zero byte in the middle.
  EXPECT_EQ(served.body, png);
  EXPECT_NE(served.head.find("Content-Type: image/png"), std::string::npos) << served.head;

  // One byte over the limit. These bytes are no image either, so the answer also shows that size
  // is checked before type.
  ExpectError(upload(std::string(2001, 'x')), 400, "Image too large", "image exceeds 2000 bytes");
  // Declared as a PNG like the others, yet refused for what it contains.
  ExpectError(upload("just text"), 400, "Invalid image", "unsupported image type");
  ExpectError(upload(""), 400, "Failed to read image", "EOF");
  ExpectError(Call("POST", "/api/v1/products/" + id + "/image", "{}"), 400, "Image required",
              "request Content-Type isn't multipart/form-data");
  const std::string theirs = Create(R"({"name":"Their pic","price":1})", other);
  // The image itself is valid, so the refusal is about the product, which belongs to the other
  // store.
  ExpectError(upload(png, theirs), 404, "Product not found", "product not found");
  // A refused upload must leave no file behind: access gives nonzero when the path cannot be
  // found.
  EXPECT_NE(::access((uploads + "/products/" + theirs + ".png").c_str(), F_OK), 0);
}

}  // namespace
