/*
 * Drives the order endpoints over HTTP against a running server and checks what they leave behind:
 * amounts, order numbers, stock, statuses, payments and invoices. A test usually creates a product
 * with a known stock, places orders on it, changes them and then reads order and product back, so
 * a wrong side effect shows even where the answer looks right. The tests share one server and two
 * stores, and those that depend on exact totals or on the order count of a store register a
 * merchant of their own. Two tests also go to the database directly, to hold a row lock and to
 * fill in thousands of orders.
 */
#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <regex>
#include <set>

#include <boost/json/parse.hpp>

#include "tests/support/api.hpp"

namespace {

using testing_support::ApiServer;
using testing_support::At;
using testing_support::Str;

// The helpers build on each other: Line makes the JSON of one order line, Order wraps lines into a
// request, and Product, Stock and Order all send through Call. Products are made anew by each
// test, so stock figures do not depend on other tests, but the order count of the two shared
// stores does carry over from test to test.
class OrdersTest : public ::testing::Test {
 protected:
  // The server must be up before the tokens, as registering the merchants goes through it. The
  // second merchant owns a separate store and serves to show what one store sees of another.
  static void SetUpTestSuite() {
    server = new ApiServer();
    token = server->MerchantToken("orders@example.com", "Orders Shop");
    other = server->MerchantToken("other-orders@example.com", "Other Orders Shop");
  }
  static void TearDownTestSuite() { delete server; }

  // The default token is the fixture's, read anew at each call. A test that declares a local
  // variable named token must still pass it along, because the default keeps meaning the shared
  // store. The same holds for the helpers below.
  static ApiServer::Reply Call(const std::string& m, const std::string& p,
                               const std::string& b = "", const std::string& t = token) {
    return server->Call(m, p, b, t);
  }
  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value; after
  // a failure the test goes on with whatever id the answer held.
  static std::string Product(const std::string& body, const std::string& as = token) {
    const auto r = Call("POST", "/api/v1/products", body, as);
    EXPECT_EQ(r.status, 201) << r.body;
    return Str(r.json, "data.id");
  }
  // Reads the stock through the API, so it sees what is committed. The result is signed because
  // backorders take it below zero, and as_int64 throws if the answer holds no integer there.
  static int64_t Stock(const std::string& id, const std::string& as = token) {
    return At(Call("GET", "/api/v1/products/" + id, "", as).json, "data.stock_quantity").as_int64();
  }
  // std::to_string writes a double with six decimals, so 1.5 is sent as 1.500000 and the trailing
  // zeros must not count as decimal places. Where the exact digits sent matter, tests write the
  // JSON by hand.
  static std::string Line(const std::string& id, int64_t qty, double price = 10,
                          double discount = 0) {
    return R"({"product_id":")" + id + R"(","quantity":)" + std::to_string(qty) +
           R"(,"unit_price":)" + std::to_string(price) + R"(,"discount":)" +
           std::to_string(discount) + "}";
  }
  // The extra members go in after the items array and must bring their own leading comma, as in
  // ,"tax_rate":7.5.
  static ApiServer::Reply Order(const std::string& lines, const std::string& as = token,
                                const std::string& extra = "") {
    return Call("POST", "/api/v1/orders",
                R"({"customer_name":"Bo","items":[)" + lines + "]" + extra + "}", as);
  }
  static void ExpectError(const ApiServer::Reply& r, int status, const std::string& message,
                          const std::string& details) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(Str(r.json, "error.message"), message) << r.body;
    EXPECT_EQ(Str(r.json, "error.details"), details) << r.body;
  }

  static inline ApiServer* server = nullptr;
  static inline std::string token, other;
};

// Expects the first order number of both shared stores, so no test that orders from them may run
// before this one in the same process. It is declared first for that to hold.
TEST_F(OrdersTest, CreationPricingAndNumbering) {
  const std::string a = Product(R"({"name":"Tea","price":10,"stock_quantity":50,"cost_price":4})");
  const std::string b = Product(R"({"name":"Cup","price":5,"stock_quantity":50})");
  const auto r = Order(Line(a, 2, 10, 1.5) + "," + Line(b, 1, 5, 0), token, R"(,"tax_rate":7.5)");
  ASSERT_EQ(r.status, 201) << r.body;
  // The lines come to 2 x 10 - 1.5 = 18.5 and 5, together 23.5. Tax at 7.5 percent is 1.7625,
  // rounded to 1.76, and the total is 25.26.
  EXPECT_EQ(At(r.json, "data.subtotal"), boost::json::value(23.5));
  EXPECT_EQ(At(r.json, "data.tax_amount"), boost::json::value(1.76));
  EXPECT_EQ(At(r.json, "data.total_amount"), boost::json::value(25.26));
  // The 1.5 taken off the first line is already inside the subtotal; the order's own discount is a
  // separate figure and stays 0.
  EXPECT_EQ(At(r.json, "data.discount_amount"), boost::json::value(0));
  EXPECT_EQ(Str(r.json, "data.status"), "PENDING");
  EXPECT_EQ(Str(r.json, "data.payment_status"), "PENDING");
  EXPECT_EQ(Str(r.json, "data.source"), "manual");
  // The creating answer leaves the lines out; they come with the read below.
  EXPECT_TRUE(At(r.json, "data.order_items").is_null());
  EXPECT_TRUE(std::regex_match(Str(r.json, "data.order_number"), std::regex(R"(ORD-\d{8}-0001)")));
  EXPECT_EQ(Stock(a), 48);

  const auto read = Call("GET", "/api/v1/orders/" + Str(r.json, "data.id"));
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(At(read.json, "data.tax_amount"), boost::json::value(1.76));
  EXPECT_EQ(At(read.json, "data.total_amount"), boost::json::value(25.26));
  const auto& items = At(read.json, "data.order_items").as_array();
  ASSERT_EQ(items.size(), 2u);
  // The lines are told apart by product id, so the test does not depend on the order in which they
  // are returned.
  for (const auto& it : items) {
    EXPECT_TRUE(it.at("product").is_object());
    if (it.at("product_id").as_string() == a) {
      EXPECT_EQ(it.at("total_price"), boost::json::value(18.5));
      // The request never sent a cost price: the line took the 4 from the product.
      EXPECT_EQ(it.at("cost_price"), boost::json::value(4));
    } else {
      EXPECT_EQ(it.at("total_price"), boost::json::value(5));
      EXPECT_EQ(it.at("discount"), boost::json::value(0));
    }
  }
  // The same store goes on to 0002.
  const auto second = Order(Line(a, 1));
  EXPECT_TRUE(
      std::regex_match(Str(second.json, "data.order_number"), std::regex(R"(ORD-\d{8}-0002)")));
  // Another store starts its own count.
  const std::string c = Product(R"({"name":"Their tea","price":1,"stock_quantity":5})", other);
  EXPECT_TRUE(std::regex_match(Str(Order(Line(c, 1), other).json, "data.order_number"),
                               std::regex(R"(ORD-\d{8}-0001)")));
}

// The creating answer, a later read and the invoice of the paid order agree to the cent.
TEST_F(OrdersTest, AmountsAgreeInTheAnswerTheReadAndTheInvoice) {
  // Hides the fixture's token with one for a store of its own, which is why it is passed to each
  // call below.
  const std::string token = server->MerchantToken("amounts@example.com", "Amounts Shop");

  // Hides the fixture's Line helper inside this test. Amounts are kept as text because a trip
  // through double and std::to_string would change the digits that are sent.
  struct Line {
    int64_t quantity;
    std::string price, discount;  // JSON number text, sent as written
  };
  // line_totals runs parallel to lines. The cases cover rounding: 5 percent of 0.1 is 0.005 and
  // goes up to 0.01, 8.25 percent of 59.97 is 4.947525 and becomes 4.95, and 3 x
  // 0.30000000000000004 counts as 3 x 0.30, giving 0.9 with a tax of 0.144, thus 0.14. The largest
  // is 999999 x 9999.99 = 9999980000.01, which must keep its last cent.
  struct Case {
    std::vector<Line> lines;
    std::string tax_rate;
    std::vector<std::string> line_totals;  // as the answers print them
    std::string subtotal, tax, total;
  } cases[] = {
      {{{2, "10", "1.5"}, {1, "5", "0"}}, "7.5", {"18.5", "5"}, "23.5", "1.76", "25.26"},
      {{{3, "19.99", "0"}}, "8.25", {"59.97"}, "59.97", "4.95", "64.92"},
      {{{1, "0.1", "0"}}, "5", {"0.1"}, "0.1", "0.01", "0.11"},
      {{{1, "1", "1"}}, "5", {"0"}, "0", "0", "0"},  // a discount of the whole line
      {{{3, "0.30000000000000004", "0"}}, "16", {"0.9"}, "0.9", "0.14", "1.04"},
      {{{1, "33.33", "0"}, {2, "0.1", "0.2"}}, "7.125", {"33.33", "0"}, "33.33", "2.37", "35.7"},
      {{{999999, "9999.99", "0"}}, "0", {"9999980000.01"}, "9999980000.01", "0", "9999980000.01"},
      {{{1, "5", "2.5"}, {1, "10", "0"}}, "10", {"2.5", "10"}, "12.5", "1.25", "13.75"},
  };
  for (size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE("case " + std::to_string(n));
    std::vector<std::string> products;
    std::string lines;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      const auto& l = c.lines[i];
      // The name carries the line's index (L0, L1), which is how the invoice lines are matched
      // below. Backorder is allowed so that a quantity of 999999 passes without stock, and the
      // product's price of 1 differs from most line prices, so a total worked out from the product
      // would show.
      products.push_back(Product(
          R"({"name":"L)" + std::to_string(i) + R"(","price":1,"allow_backorder":true})", token));
      lines += std::string(i ? "," : "") + R"({"product_id":")" + products.back() +
               R"(","quantity":)" + std::to_string(l.quantity) + R"(,"unit_price":)" + l.price +
               R"(,"discount":)" + l.discount + "}";
    }
    const auto created = Order(lines, token, R"(,"tax_rate":)" + c.tax_rate);
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = Str(created.json, "data.id");
    const auto read = Call("GET", "/api/v1/orders/" + id, "", token);
    ASSERT_EQ(read.status, 200) << read.body;
    // Discount and shipping of the order are not sent, so both must be printed as a plain 0.
    const std::pair<const char*, std::string> amounts[] = {
        {"subtotal", c.subtotal}, {"tax_amount", c.tax},    {"total_amount", c.total},
        {"discount_amount", "0"}, {"shipping_amount", "0"},
    };
    // The comma at the end of the searched text matters: without it a wanted 0 would also be found
    // in 0.14. It also means that each of these members must be followed by another one in the
    // answer.
    for (const auto& [key, want] : amounts) {
      for (const auto* reply : {&created, &read}) {
        // A JSON number with exactly these digits, never a string.
        EXPECT_NE(reply->body.find("\"" + std::string(key) + "\":" + want + ","), std::string::npos)
            << key << " " << want << " in " << reply->body;
      }
      EXPECT_EQ(At(created.json, std::string("data.") + key),
                At(read.json, std::string("data.") + key))
          << key;
    }
    const auto& items = At(read.json, "data.order_items").as_array();
    ASSERT_EQ(items.size(), c.lines.size());
    for (const auto& it : items) {
      // The position in products is the index of the line. An id that is not found gives the size
      // of the vector, which the assertion below stops before it is used as an index.
      const size_t i = static_cast<size_t>(
          std::find(products.begin(), products.end(), it.at("product_id").as_string()) -
          products.begin());
      ASSERT_LT(i, c.lines.size());
      // Parsing the expected text gives the same kind of number as the answer has, integer for 5
      // and double for 18.5, as Boost.JSON holds an integer and a double unequal.
      EXPECT_EQ(it.at("total_price"), boost::json::parse(c.line_totals[i])) << i;
    }

    // The payment comes first because it is what creates the invoice read next.
    ASSERT_EQ(
        Call("PATCH", "/api/v1/orders/" + id + "/payment", R"({"status":"PAID"})", token).status,
        200);
    // The stored invoice carries the same amounts, and the order names it.
    const auto invoice = Call("GET", "/api/v1/orders/" + id + "/invoice", "", token);
    ASSERT_EQ(invoice.status, 200) << invoice.body;
    EXPECT_EQ(Str(Call("GET", "/api/v1/orders/" + id, "", token).json, "data.invoice_id"),
              Str(invoice.json, "data.id"));
    EXPECT_EQ(At(invoice.json, "data.subtotal"), boost::json::parse(c.subtotal));
    EXPECT_EQ(At(invoice.json, "data.tax"), boost::json::parse(c.tax));
    EXPECT_EQ(At(invoice.json, "data.total"), boost::json::parse(c.total));
    for (const auto& line : At(invoice.json, "data.lines").as_array()) {
      // Takes the index back out of the product's name: L1 loses its letter and gives 1.
      const size_t i = std::stoul(std::string(line.at("name").as_string()).substr(1));
      ASSERT_LT(i, c.lines.size());
      EXPECT_EQ(line.at("total"), boost::json::parse(c.line_totals[i])) << i;
    }
  }
}

// Each refusal must leave no trace: p starts with 5 units and is checked again after the stock
// refusals and at the very end.
TEST_F(OrdersTest, CreationRefusals) {
  const std::string p = Product(R"({"name":"Scarce","price":3,"stock_quantity":5})");
  const std::string theirs = Product(R"({"name":"Theirs","price":3,"stock_quantity":5})", other);
  ExpectError(
      Order(Line(p, 6)), 400, "Insufficient stock",
      "failed to reserve stock: insufficient stock for product Scarce: available=5, requested=6");
  // Each line alone would fit. The first reserves 3 of 5, so the second finds 2 and fails, and the
  // whole order is refused.
  ExpectError(
      Order(Line(p, 3) + "," + Line(p, 3)), 400, "Insufficient stock",
      "failed to reserve stock: insufficient stock for product Scarce: available=2, requested=3");
  // The 3 units reserved for the first line of the last order are back, so a failing line undoes
  // the lines before it.
  EXPECT_EQ(Stock(p), 5);
  // Another store's product reads as unknown, and the answer names the line's field.
  ExpectError(Order(Line(theirs, 1)), 400, "Failed to create order",
              "items[0].product_id: product not found: " + theirs);
  // The first line is in order; the index in the message must point at the second, whose
  // well-formed id belongs to no product.
  ExpectError(Order(Line(p, 1) + "," + Line("6f9619ff-8b86-4011-b42d-00c04fc964ff", 1)), 400,
              "Failed to create order",
              "items[1].product_id: product not found: 6f9619ff-8b86-4011-b42d-00c04fc964ff");
  // Bodies refused before the order is attempted, all under the same message. A quantity of 0
  // counts as missing and fails on 'required', while -1 is present and fails on 'gt'.
  struct Case {
    std::string body;
    std::string details;
  } refused[] = {
      {R"({"customer_name":"Bo","items":[]})",
       "Key: 'CreateOrderRequest.Items' Error:Field validation for 'Items' failed on the 'min' "
       "tag"},
      {R"({"customer_name":"Bo","items":[)" + Line(p, 0) + "]}",
       "Key: 'CreateOrderRequest.Items[0].Quantity' Error:Field validation for 'Quantity' failed "
       "on the 'required' tag"},
      {R"({"customer_name":"Bo","items":[)" + Line(p, -1) + "]}",
       "Key: 'CreateOrderRequest.Items[0].Quantity' Error:Field validation for 'Quantity' failed "
       "on the 'gt' tag"},
      {R"({"customer_name":"Bo","items":[{"product_id":"nope","quantity":1,"unit_price":1}]})",
       "invalid UUID length: 4"},
      {R"({"items":[)" + Line(p, 1) + "]}",
       "Key: 'CreateOrderRequest.CustomerName' Error:Field validation for 'CustomerName' failed on "
       "the 'required' tag"},
      // Amounts: a third decimal place, a value beyond exact reading.
      {R"({"customer_name":"Bo","items":[{"product_id":")" + p +
           R"(","quantity":1,"unit_price":19.999}]})",
       "json: cannot unmarshal number 19.999 into field CreateOrderRequest.items.unit_price: more "
       "than 2 decimal places"},
      {R"({"customer_name":"Bo","items":[{"product_id":")" + p +
           R"(","quantity":1,"unit_price":1e15}]})",
       "json: cannot unmarshal number 1000000000000000 into field "
       "CreateOrderRequest.items.unit_price: out of range"},
      // Numbers that make no sense: a negative discount, a quantity or a tax rate beyond reason.
      {R"({"customer_name":"Bo","items":[)" + Line(p, 1, 10, -2) + "]}",
       "Key: 'CreateOrderRequest.Items[0].Discount' Error:Field validation for 'Discount' failed "
       "on the 'min' tag"},
      {R"({"customer_name":"Bo","items":[)" + Line(p, INT64_MAX) + "]}",
       "Key: 'CreateOrderRequest.Items[0].Quantity' Error:Field validation for 'Quantity' failed "
       "on the 'max' tag"},
      {R"({"customer_name":"Bo","tax_rate":100.5,"items":[)" + Line(p, 1) + "]}",
       "Key: 'CreateOrderRequest.TaxRate' Error:Field validation for 'TaxRate' failed on the "
       "'max' tag"},
      {R"({"customer_name":"Bo","notes":")" + std::string(2001, 'n') + R"(","items":[)" +
           Line(p, 1) + "]}",
       "Key: 'CreateOrderRequest.Notes' Error:Field validation for 'Notes' failed on the 'max' "
       "tag"},
  };
  for (const auto& c : refused)
    ExpectError(Call("POST", "/api/v1/orders", c.body), 400, "Invalid request body", c.details);
  // A sum that does not fit an amount, a discount above its line.
  std::string huge = Line(p, 1000000, 9999999999.99);
  // Ten lines of 1000000 x 9999999999.99 each. Quantity and price pass the checks on the body one
  // by one, and the error names the subtotal rather than a line: it is the sum that does not fit.
  for (int i = 0; i < 9; ++i)
    huge += "," + Line(p, 1000000, 9999999999.99);
  ExpectError(Order(huge), 400, "Failed to create order", "invalid amount: subtotal: out of range");
  // One cent above the line's 2 x 10. A discount equal to the line is accepted, as the amounts
  // test shows.
  ExpectError(Order(Line(p, 2, 10, 20.01)), 400, "Failed to create order",
              "invalid amount: items[0] discount exceeds the line amount");
  EXPECT_EQ(Stock(p), 5);
  const std::string back =
      Product(R"({"name":"Back","price":3,"stock_quantity":2,"allow_backorder":true})");
  EXPECT_EQ(Order(Line(back, 5)).status, 201);
  // With backorder allowed the 5 units are taken from a stock of 2, and the debt is kept as a
  // negative number.
  EXPECT_EQ(Stock(back), -3);
}

// Takes one order through to COMPLETED and cancels another of the same product, watching the
// stock: 10, then 7 for the first order, 5 with the second, and 7 again after the cancellation.
TEST_F(OrdersTest, StatusLifecycleAndStock) {
  const std::string p = Product(R"({"name":"Life","price":3,"stock_quantity":10})");
  const std::string id = Str(Order(Line(p, 3)).json, "data.id");
  // Bound to the one order above, so each call starts from the status the previous one left. The
  // refused changes must therefore leave it PENDING for the walk further down.
  auto status = [&](const std::string& s) {
    return Call("PATCH", "/api/v1/orders/" + id + "/status", R"({"status":")" + s + "\"}");
  };
  // A word that is no status is a mistake (400, naming the statuses); a status the order may not
  // move to is a conflict (409, naming the move), as for payments.
  const std::string statuses =
      "invalid order status: must be one of PENDING, CONFIRMED, PROCESSING, SHIPPED, DELIVERED, "
      "COMPLETED, CANCELLED, REFUNDED";
  ExpectError(status("SHIPPED"), 409, "Invalid status transition",
              "invalid status transition: from PENDING to SHIPPED");
  ExpectError(status("REFUNDED"), 409, "Invalid status transition",
              "invalid status transition: from PENDING to REFUNDED");
  // Words are matched exactly: lower case or a leading space makes a valid status unknown.
  for (const char* word : {"shipped", "LOST", " PENDING"})
    ExpectError(status(word), 400, "Failed to update status", statuses);
  // A missing status is caught by the check of the body and has a different message from a wrong
  // one.
  ExpectError(Call("PATCH", "/api/v1/orders/" + id + "/status", "{}"), 400, "Status required",
              "Key: 'Status' Error:Field validation for 'Status' failed on the 'required' tag");
  // The sequence matters, since each step is allowed only from the status before it. The message
  // is compared, which a refusal would not carry.
  for (const char* s : {"CONFIRMED", "PROCESSING", "SHIPPED", "DELIVERED", "COMPLETED"}) {
    const auto r = status(s);
    EXPECT_EQ(Str(r.json, "data.message"), "Order status updated successfully") << s << r.body;
  }
  const auto done = Call("GET", "/api/v1/orders/" + id);
  // Each of these moments must be set by its step; shipping and delivery appear a second time
  // under shipping_info.
  for (const char* key :
       {"data.confirmed_at", "data.shipped_at", "data.delivered_at", "data.completed_at",
        "data.shipping_info.shipped_at", "data.shipping_info.delivered_at"}) {
    EXPECT_TRUE(At(done.json, key).is_string()) << key;
  }
  EXPECT_EQ(Stock(p), 7);  // taken once, at creation
  // DELETE on an order is a cancellation and follows the same transition rules, so the refusal
  // speaks of a move to CANCELLED.
  ExpectError(Call("DELETE", "/api/v1/orders/" + id), 409, "Invalid status transition",
              "invalid status transition: from COMPLETED to CANCELLED");

  const std::string cancelled = Str(Order(Line(p, 2)).json, "data.id");
  EXPECT_EQ(Stock(p), 5);
  EXPECT_EQ(Str(Call("DELETE", "/api/v1/orders/" + cancelled).json, "data.message"),
            "Order cancelled successfully");
  EXPECT_EQ(Stock(p), 7);
  // Given back once: a cancelled order takes no payment change, so no second release.
  EXPECT_EQ(
      Call("PATCH", "/api/v1/orders/" + cancelled + "/payment", R"({"status":"REFUNDED"})").status,
      409);
  // The order was never paid, so the refund is refused above and the 2 units come back only
  // through the cancellation; a second release would show 9 here.
  EXPECT_EQ(Stock(p), 7);
}

// A cancelled order, or one whose payment was refunded, answers 409 to every status change
// (cancelling included) and stays as it was; its stock is not given back twice.
TEST_F(OrdersTest, FinalStatusesRefuseEveryChange) {
  const std::string p = Product(R"({"name":"Final","price":3,"stock_quantity":10})");
  auto status = [&](const std::string& order_id, const std::string& s) {
    return Call("PATCH", "/api/v1/orders/" + order_id + "/status", R"({"status":")" + s + "\"}");
  };
  auto pay = [&](const std::string& order_id, const std::string& s) {
    return Call("PATCH", "/api/v1/orders/" + order_id + "/payment", R"({"status":")" + s + "\"}");
  };
  const std::string refunded = Str(Order(Line(p, 2)).json, "data.id");
  // Done before paying, because payment moves a PENDING order to CONFIRMED but leaves one that is
  // further along as it is. The refusals below expect to find PROCESSING.
  ASSERT_EQ(status(refunded, "PROCESSING").status, 200);
  ASSERT_EQ(pay(refunded, "PAID").status, 200);
  ASSERT_EQ(pay(refunded, "REFUNDED").status, 200);
  const std::string cancelled = Str(Order(Line(p, 1)).json, "data.id");
  ASSERT_EQ(Call("DELETE", "/api/v1/orders/" + cancelled).status, 200);
  // Both orders have given their units back: 10 - 2 + 2 - 1 + 1. Any later change of this figure
  // is a second release.
  ASSERT_EQ(Stock(p), 10);
  // Holds pointers to the two ids above and the status each order rests in. A refunded payment
  // does not change the order's status, so the reason is what tells this refusal from an ordinary
  // one.
  struct Case {
    const std::string* id;
    const char* from;
    const char* why;
  } cases[] = {{&refunded, "PROCESSING", "its payment was refunded"},
               {&cancelled, "CANCELLED", "the order is CANCELLED"}};
  for (const auto& c : cases) {
    const auto before = Call("GET", "/api/v1/orders/" + *c.id);
    auto detail = [&](const std::string& to) {
      return "invalid status transition: from " + std::string(c.from) + " to " + to + ": " + c.why;
    };
    // Includes the status the order already has, and for the first order steps that would be
    // allowed if its payment had not been refunded.
    for (const char* s :
         {"PENDING", "CONFIRMED", "PROCESSING", "SHIPPED", "DELIVERED", "COMPLETED", "CANCELLED"}) {
      ExpectError(status(*c.id, s), 409, "Invalid status transition", detail(s));
    }
    ExpectError(Call("DELETE", "/api/v1/orders/" + *c.id), 409, "Invalid status transition",
                detail("CANCELLED"));
    // Comparing whole bodies catches any field a refused change might touch, timestamps in the
    // answer included.
    EXPECT_EQ(Call("GET", "/api/v1/orders/" + *c.id).body, before.body);
  }
  EXPECT_EQ(Stock(p), 10);
}

// Every (from, to) pair of payment states, and the stock each leaves: only a refund of a paid
// order gives units back, a repeated PAID changes nothing (no second invoice), and nothing moves
// a refunded or cancelled order's payment.
TEST_F(OrdersTest, PaymentTransitionsAndTheStockAfterEach) {
  // Crossed with the five starting points below, this makes 20 pairs, each with an order of its
  // own.
  const std::vector<std::string> targets = {"PENDING", "PAID", "FAILED", "REFUNDED"};
  // The key "cancelled" is not a payment state: it stands for an order cancelled while its payment
  // was PENDING. An empty set means that every change is refused.
  const std::map<std::string, std::set<std::string>> allowed = {{"PENDING", {"PAID", "FAILED"}},
                                                                {"FAILED", {"PENDING", "PAID"}},
                                                                {"PAID", {"PAID", "REFUNDED"}},
                                                                {"REFUNDED", {}},
                                                                {"cancelled", {}}};
  // How an order reaches each starting state.
  const std::map<std::string, std::vector<std::string>> paths = {{"PENDING", {}},
                                                                 {"FAILED", {"FAILED"}},
                                                                 {"PAID", {"PAID"}},
                                                                 {"REFUNDED", {"PAID", "REFUNDED"}},
                                                                 {"cancelled", {}}};
  auto pay = [&](const std::string& order_id, const std::string& s) {
    return Call("PATCH", "/api/v1/orders/" + order_id + "/payment", R"({"status":")" + s + R"("})");
  };
  for (const auto& [from, path] : paths) {
    for (const auto& to : targets) {
      // A new product for each pair, so the stock is 10 before the order and 8 after it, whatever
      // earlier pairs did.
      const std::string p = Product(R"({"name":"Pair","price":3,"stock_quantity":10})");
      const std::string id = Str(Order(Line(p, 2)).json, "data.id");
      // Brings the payment to its starting state through the API itself. A step that fails ends
      // the test, since the pair would then start from somewhere else.
      for (const auto& step : path) {
        ASSERT_EQ(pay(id, step).status, 200) << from << " via " << step;
      }
      if (from == "cancelled") {
        ASSERT_EQ(Call("DELETE", "/api/v1/orders/" + id).status, 200);
      }
      // Taken after the setup and right before the change under test, so that a difference can
      // come only from that change.
      const auto before = Call("GET", "/api/v1/orders/" + id);
      const auto r = pay(id, to);
      const bool ok = allowed.at(from).contains(to);
      EXPECT_EQ(r.status, ok ? 200 : 409) << from << " -> " << to << ": " << r.body;
      if (!ok) {
        EXPECT_EQ(Str(r.json, "error.message"), "Invalid payment status transition");
      }
      // Units are back if the starting state had already released them or if this change is the
      // refund. PAID to REFUNDED goes from 8 to 10, REFUNDED to PAID is refused and stays at 10,
      // and PENDING to FAILED keeps 8.
      const bool released = from == "REFUNDED" || from == "cancelled" || (ok && to == "REFUNDED");
      EXPECT_EQ(Stock(p), released ? 10 : 8) << from << " -> " << to;
      const auto after = Call("GET", "/api/v1/orders/" + id);
      // PAID to PAID is answered with 200, yet must leave the same body as a refusal does, invoice
      // id and payment time included.
      if (!ok || (from == "PAID" && to == "PAID")) {  // refused or a repeat: nothing changed
        EXPECT_EQ(after.body, before.body) << from << " -> " << to;
      } else {
        EXPECT_EQ(Str(after.json, "data.payment_status"), to);
      }
    }
  }
}

// Looks at what a payment does to the rest of the order: its status, its invoice, the payment
// time, and who may make the change.
TEST_F(OrdersTest, PaymentStates) {
  const std::string p = Product(R"({"name":"Pay","price":3,"stock_quantity":10})");
  const std::string id = Str(Order(Line(p, 2)).json, "data.id");
  auto pay = [&](const std::string& order_id, const std::string& s, const std::string& as = token) {
    return Call("PATCH", "/api/v1/orders/" + order_id + "/payment", R"({"status":")" + s + "\"}",
                as);
  };
  for (const char* word : {"paid", "SETTLED", " PAID"}) {
    ExpectError(pay(id, word), 400, "Failed to update payment status",
                "invalid payment status: must be one of PENDING, PAID, FAILED, REFUNDED");
  }
  EXPECT_EQ(Str(pay(id, "PAID").json, "data.message"), "Payment status updated successfully");
  auto read = Call("GET", "/api/v1/orders/" + id);
  // Paying confirmed the order without a call to the status endpoint; it was PENDING until now.
  EXPECT_EQ(Str(read.json, "data.status"), "CONFIRMED");
  EXPECT_EQ(Str(read.json, "data.payment_status"), "PAID");
  EXPECT_TRUE(At(read.json, "data.invoice_id").is_string());
  EXPECT_TRUE(At(read.json, "data.paid_at").is_string());
  // Waits for the line, because the output of the server reaches the test through another channel
  // than the answer and may come after it.
  ASSERT_TRUE(server->Process().WaitForStdout("Invoice generated: INV-"));

  EXPECT_EQ(pay(id, "REFUNDED").status, 200);
  // Unlike a repeated PAID, a repeated REFUNDED is a conflict.
  ExpectError(pay(id, "REFUNDED"), 409, "Invalid payment status transition",
              "invalid payment status transition: from REFUNDED to REFUNDED");
  EXPECT_EQ(Stock(p), 10);  // released once
  // The refund changes the payment only; the order keeps the status that paying gave it.
  EXPECT_EQ(Str(Call("GET", "/api/v1/orders/" + id).json, "data.status"), "CONFIRMED");

  // Paying a shipped order keeps it shipped.
  const std::string shipped = Str(Order(Line(p, 1)).json, "data.id");
  // These answers are not checked here; the SHIPPED read at the end shows that both steps took
  // effect. It also shows that PROCESSING may be skipped.
  for (const char* s : {"CONFIRMED", "SHIPPED"}) {
    Call("PATCH", "/api/v1/orders/" + shipped + "/status",
         R"({"status":")" + std::string(s) + "\"}");
  }
  EXPECT_EQ(pay(shipped, "PAID").status, 200);
  EXPECT_EQ(Str(Call("GET", "/api/v1/orders/" + shipped).json, "data.status"), "SHIPPED");

  // Another store's order: payment answers 400, the others 404.
  ExpectError(pay(id, "PAID", other), 404, "Order not found", "order not found");
  // Reading, cancelling and changing the status from another store answer exactly as for an order
  // that does not exist, so the answer does not reveal that the id is in use.
  ExpectError(Call("GET", "/api/v1/orders/" + id, "", other), 404, "Order not found",
              "order not found");
  ExpectError(Call("DELETE", "/api/v1/orders/" + id, "", other), 404, "Order not found",
              "order not found");
  ExpectError(
      Call("PATCH", "/api/v1/orders/" + id + "/status", R"({"status":"PROCESSING"})", other), 404,
      "Order not found", "order not found");
  // An id that is no UUID reads as not found too, not as a malformed request.
  ExpectError(Call("GET", "/api/v1/orders/not-a-uuid"), 404, "Order not found", "order not found");
}

// Counts are compared exactly, so the test lists a store of its own, empty at the start.
TEST_F(OrdersTest, ListingWithFilters) {
  const std::string token = server->MerchantToken("list-orders@example.com", "List Orders Shop");
  const auto empty = Call("GET", "/api/v1/orders", "", token);
  EXPECT_EQ(
      empty.body,
      R"({"success":true,"data":{"data":[],"total":0,"page":1,"page_size":20,"total_pages":0}})");
  const std::string p = Product(R"({"name":"Listed","price":3,"stock_quantity":100})", token);
  std::vector<std::string> ids;
  ids.reserve(3);
  // Unit prices of 10, 11 and 12 give the orders different totals for the sorting check.
  for (int i = 0; i < 3; ++i)
    ids.push_back(Str(Order(Line(p, 1, 10 + i), token).json, "data.id"));
  // Leaves two orders PENDING and one cancelled, which stays in the list.
  Call("DELETE", "/api/v1/orders/" + ids[0], "", token);
  const auto pending = Call("GET", "/api/v1/orders?status=PENDING&page=abc", "", token);
  EXPECT_EQ(At(pending.json, "data.total"), boost::json::value(2));
  // A page that is no number falls back to the first page instead of failing the request.
  EXPECT_EQ(At(pending.json, "data.page"), boost::json::value(1));
  EXPECT_TRUE(At(pending.json, "data.data").as_array().at(0).at("order_items").is_array());
  // The filter takes the word as written: lower case matches nothing and gives an empty result,
  // not an error.
  EXPECT_EQ(At(Call("GET", "/api/v1/orders?status=pending", "", token).json, "data.total"),
            boost::json::value(0));
  // Cancelling did not touch the payment status, so all three orders match, one to a page.
  EXPECT_EQ(At(Call("GET", "/api/v1/orders?payment_status=PENDING&page_size=1", "", token).json,
               "data.total_pages"),
            boost::json::value(3));
  // The column name is accepted in capitals. The lowest total, 10, belongs to the cancelled order,
  // which the unfiltered list includes.
  const auto sorted = Call("GET", "/api/v1/orders?sort_by=TOTAL_AMOUNT&sort_dir=asc", "", token);
  EXPECT_EQ(At(sorted.json, "data.data").as_array().at(0).at("total_amount"),
            boost::json::value(10));
}

// Sends requests from many threads at once to show that stock is neither oversold nor lost, that
// no order number is given twice, and that of two equal changes one wins.
TEST_F(OrdersTest, ConcurrencyKeepsStockAndNumbersRight) {
  const std::string token = server->MerchantToken("busy-orders@example.com", "Busy Orders Shop");
  const std::string scarce = Product(R"({"name":"Last five","price":3,"stock_quantity":5})", token);
  std::vector<std::future<int>> buys;
  buys.reserve(10);
  for (int i = 0; i < 10; ++i) {
    // std::launch::async is needed for a real race: with the default policy a call may be put off
    // until get(), which would run the orders one after another. Capturing by reference holds
    // because every future is waited for before the captured names go away.
    buys.push_back(
        std::async(std::launch::async, [&] { return Order(Line(scarce, 1), token).status; }));
  }
  int ok = 0, refused = 0;
  for (auto& f : buys) {
    const int s = f.get();
    // Any other status counts in neither sum, so a server error makes the totals below come out
    // short.
    ok += s == 201;
    refused += s == 400;
  }
  EXPECT_EQ(ok, 5);
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(Stock(scarce, token), 0);

  const std::string plenty = Product(R"({"name":"Plenty","price":3,"stock_quantity":1000})", token);
  std::vector<std::future<ApiServer::Reply>> orders;
  orders.reserve(20);
  for (int i = 0; i < 20; ++i)
    orders.push_back(std::async(std::launch::async, [&] { return Order(Line(plenty, 1), token); }));
  // A number given twice would fall together in the set and leave fewer than 20.
  std::set<std::string> numbers;
  for (auto& f : orders) {
    const auto r = f.get();
    EXPECT_EQ(r.status, 201) << r.body;
    numbers.insert(Str(r.json, "data.order_number"));
  }
  EXPECT_EQ(numbers.size(), 20u);

  // Two identical changes of one order at once: the second sees the first's result, so exactly
  // one succeeds (the second's CONFIRMED -> CONFIRMED is a refused transition: 409); likewise
  // two cancellations give the stock back once (the second finds the order's status final: 409).
  for (const auto& change : {std::pair{"CONFIRMED", 409}, std::pair{"CANCELLED", 409}}) {
    const char* s = change.first;
    const int refused = change.second;
    std::vector<std::future<int>> changes;
    changes.reserve(2);
    // Each change gets an order of its own, taking one more unit of plenty.
    const std::string id = Str(Order(Line(plenty, 1), token).json, "data.id");
    for (int i = 0; i < 2; ++i) {
      changes.push_back(std::async(std::launch::async, [&, s] {
        return Call("PATCH", "/api/v1/orders/" + id + "/status",
                    R"({"status":")" + std::string(s) + "\"}", token)
            .status;
      }));
    }
    // Either request may win, so only the number of each outcome is checked, not which thread had
    // it.
    const int a = changes[0].get(), b = changes[1].get();
    EXPECT_EQ((a == 200) + (b == 200), 1) << s;
    EXPECT_EQ((a == refused) + (b == refused), 1) << s;
  }
  // 1000 less the 20 orders and the confirmed one is 979; the cancelled one took a unit and gave
  // it back. A double release would show 980.
  EXPECT_EQ(Stock(plenty, token), 979);
}

// A UUID names the same product in capitals; the same product on two lines is two lines.
TEST_F(OrdersTest, LinesNameTheirProductsInAnySpellingOfItsId) {
  const std::string p = Product(R"({"name":"Caps","price":2,"stock_quantity":10})");
  std::string upper = p;
  // The parameter is unsigned char because std::toupper is undefined for negative values, which a
  // plain char can have.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const auto r = Order(Line(upper, 2) + "," + Line(p, 3));
  ASSERT_EQ(r.status, 201) << r.body;
  const auto read = Call("GET", "/api/v1/orders/" + Str(r.json, "data.id"));
  ASSERT_EQ(read.status, 200) << read.body;
  // The lines are not merged although both name one product, and the stock falls by the sum of
  // both, 10 - 2 - 3 = 5.
  EXPECT_EQ(At(read.json, "data.order_items").as_array().size(), 2u);
  EXPECT_EQ(Stock(p), 5);
}

// The order waits for its product's lock; meanwhile the product is deleted. The order then reads
// the product as it now is: gone, which is the caller's mistake (400 naming the line), never a
// fault of ours.
TEST_F(OrdersTest, AProductDeletedWhileTheOrderWaitsIsRefusedAsUnknown) {
  const std::string p = Product(R"({"name":"Fleeting","price":2,"stock_quantity":10})");
  // A connection of the test's own, since the lock lives as long as its transaction and so needs
  // one session kept open across the steps below.
  PGconn* holder = PQconnectdb(server->Database().Dsn().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, "BEGIN"));
  // Takes the row lock that the order will need and keeps it until the COMMIT.
  PQclear(PQexec(holder, ("SELECT 1 FROM products WHERE id = '" + p + "' FOR UPDATE").c_str()));
  // Runs on another thread because the request cannot finish while the lock is held.
  auto order = std::async(std::launch::async, [&] { return Order(Line(p, 1)); });
  // Polls until one session of this database is waiting for a lock. Only then is it certain that
  // the order started before the product went away; deleting earlier would test a plain unknown
  // product.
  const bool waiting = testing_support::Eventually(
      [&] {
        return server->Database()
                   .Query(
                       "SELECT 1 FROM pg_stat_activity WHERE datname = current_database() "
                       "AND wait_event_type = 'Lock' AND state = 'active'")
                   .Size() == 1;
      },
      std::chrono::seconds(10));
  // Deletion here means clearing is_active: the row stays, so the waiting order finds it again but
  // must treat it as gone.
  PQclear(PQexec(holder, ("UPDATE products SET is_active = false WHERE id = '" + p + "'").c_str()));
  // Makes the change visible and releases the lock in one step, which lets the order go on.
  PQclear(PQexec(holder, "COMMIT"));
  PQfinish(holder);
  // Checked only after the lock is released. Leaving the test earlier would destroy the future
  // while its request is still held up, and the destructor of a std::async future waits for its
  // thread.
  ASSERT_TRUE(waiting);
  ExpectError(order.get(), 400, "Failed to create order",
              "items[0].product_id: product not found: " + p);
}

TEST_F(OrdersTest, TenThousandthNumber) {
  const std::string token = server->MerchantToken("many-orders@example.com", "Many Orders Shop");
  const std::string p = Product(R"({"name":"Many","price":3,"stock_quantity":10})", token);
  // The rows below are inserted past the API and need the store's id, which the token carries.
  const std::string store(testing_support::TokenClaims(token).at("store_id").as_string());
  const std::string first = Str(Order(Line(p, 1), token).json, "data.order_number");
  // The first 12 characters are ORD- and the eight digits, so the inserted numbers continue the
  // series of the order just made.
  const std::string prefix = first.substr(0, 12);
  // Fills in 0002 to 9999 in one statement, as placing that many orders by request would take far
  // too long. Only the numbers matter; the amounts are placeholders.
  server->Database().Query(
      "INSERT INTO orders (store_id, order_number, customer_name, subtotal, total_amount, "
      "created_at, updated_at) "
      "SELECT $1::uuid, $2 || '-' || lpad(g::text, 4, '0'), 'x', 1, 1, now(), now() FROM "
      "generate_series(2, 9999) g",
      pg::Args(store, prefix));
  // The number grows to five digits rather than wrapping or failing. As text, 10000 sorts before
  // 9999, so a highest number found by comparing strings would go wrong from here on.
  EXPECT_EQ(Str(Order(Line(p, 1), token).json, "data.order_number"), prefix + "-10000");
}

}  // namespace
