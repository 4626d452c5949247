/*
 * Checks ETag and If-Match on products, stock, orders and settings through real HTTP calls to one
 * API server. A test reads a record's tag from a GET or from a change's answer, sends it back in
 * If-Match, and expects 200 while the tag is current and 412 once another change has replaced it.
 * The server and the merchant's token are made once for the suite, so settings carry over from
 * test to test, while each test creates its own product.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/support/api.hpp"

namespace {

using testing_support::ApiServer;
using testing_support::At;
using testing_support::Str;

class ConditionalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new ApiServer();
    token = server->MerchantToken("etags@example.com", "ETag Shop");
  }
  static void TearDownTestSuite() { delete server; }

  static ApiServer::Reply Call(const std::string& m, const std::string& p,
                               const std::string& b = "", const std::string& if_match = "") {
    std::map<std::string, std::string> headers;
    // An empty if_match sends no header at all, which makes the change unconditional. A caller
    // that means to test a tag must therefore first check that the tag is not empty.
    if (!if_match.empty())
      headers["If-Match"] = if_match;
    return server->Call(m, p, b, token, headers);
  }
  // The value of the answer's ETag header; empty when it has none.
  static std::string ETag(const ApiServer::Reply& r) {
    const size_t at = r.head.find("ETag: ");
    if (at == std::string::npos)
      return "";
    // Skips the 6 characters of "ETag: " and stops at the line's end: with the name at 17 and the
    // line break at 27, the value is the 27 - 17 - 6 = 4 characters from 23. Any quotes stay in,
    // so the result can go into If-Match as it is.
    return r.head.substr(at + 6, r.head.find("\r\n", at) - at - 6);
  }
  // A change sent with the tag of the last read: it lands. The same change sent again with that
  // (now stale) tag answers 412 with the current tag, which a new read also shows.
  static void ExpectStaleRefused(const std::string& path, const std::string& method,
                                 const std::string& target, const std::string& body) {
    const std::string read = ETag(Call("GET", path));
    // Without this check an empty tag would drop If-Match, and both changes below would be sent
    // unconditionally. The ASSERTs leave only this helper; the calling test goes on.
    ASSERT_FALSE(read.empty()) << path;
    const auto changed = Call(method, target, body, read);
    ASSERT_EQ(changed.status, 200) << target << changed.body;
    // The body has to give the record at path a new tag, or this second send would still match.
    // The target may differ from path, as when a stock change is checked against the product's
    // tag.
    const auto refused = Call(method, target, body, read);
    EXPECT_EQ(refused.status, 412) << target << refused.body;
    EXPECT_EQ(Str(refused.json, "error.message"), "Precondition failed");
    const std::string now = ETag(Call("GET", path));
    EXPECT_NE(now, read);
    EXPECT_EQ(ETag(refused), now) << refused.head;
  }

  static inline ApiServer* server = nullptr;
  static inline std::string token;
};

TEST_F(ConditionalTest, ChangesNamingAnOldVersionAreRefused) {
  const auto created =
      Call("POST", "/api/v1/products", R"({"name":"Kettle","price":30,"stock_quantity":8})");
  const std::string id = Str(created.json, "data.id");
  const std::string product = "/api/v1/products/" + id;
  ExpectStaleRefused(product, "PUT", product, R"({"price":31})");
  // A stock change is a change of the product too.
  ExpectStaleRefused(product, "PATCH", "/api/v1/inventory/" + id, R"({"adjustment":1})");
  ExpectStaleRefused("/api/v1/settings", "PUT", "/api/v1/settings",
                     R"({"currency":"EUR","timezone":"UTC"})");

  const auto order = Call("POST", "/api/v1/orders",
                          R"({"customer_name":"Bo","items":[{"product_id":")" + id +
                              R"(","quantity":1,"unit_price":30}]})");
  const std::string order_path = "/api/v1/orders/" + Str(order.json, "data.id");
  ExpectStaleRefused(order_path, "PATCH", order_path + "/status", R"({"status":"CONFIRMED"})");

  // The refused changes wrote nothing: one price change and one adjustment landed.
  const auto now = Call("GET", product);
  EXPECT_EQ(At(now.json, "data.price"), boost::json::value(31));
  // Stock goes 8, 9, then 8 with the order's one unit. Had the refused adjustment landed too it
  // would be 9; the price cannot show this, as a repeated PUT would give 31 again.
  EXPECT_EQ(At(now.json, "data.stock_quantity"), boost::json::value(8));  // +1, then the order
}

// Each change answers the record as its GET then shows it, with that GET's ETag and the change's
// message beside the record's members; sent back in If-Match, the tag lets the next change in.
TEST_F(ConditionalTest, ChangesAnswerTheRecordWithItsNewTag) {
  const auto created =
      Call("POST", "/api/v1/products", R"({"name":"Teapot","price":12.5,"stock_quantity":5})");
  const std::string id = Str(created.json, "data.id");
  const std::string product = "/api/v1/products/" + id;
  const auto order = Call("POST", "/api/v1/orders",
                          R"({"customer_name":"Ada","items":[{"product_id":")" + id +
                              R"(","quantity":1,"unit_price":12.5}]})");
  const std::string order_path = "/api/v1/orders/" + Str(order.json, "data.id");
  // The change goes to target with the body first, then with the body then; record is the path
  // whose GET must agree with the answer, and is not always the target.
  struct Change {
    const char* method;
    std::string target, first, then, record, message;
  };
  // The rows run in order on the same product and order, so each starts from what the rows before
  // it left.
  const Change changes[] = {
      {"PUT", product, R"({"name":"Big teapot"})", R"({"price":13})", product,
       "Product updated successfully"},
      {"PATCH", "/api/v1/inventory/" + id, R"({"adjustment":3})", R"({"quantity":20})", product,
       "Stock updated successfully"},
      {"PATCH", order_path + "/status", R"({"status":"CONFIRMED"})", R"({"status":"PROCESSING"})",
       order_path, "Order status updated successfully"},
      {"PATCH", order_path + "/payment", R"({"status":"PAID"})", R"({"status":"PAID"})", order_path,
       "Payment status updated successfully"},
      {"PUT", "/api/v1/settings", R"({"timezone":"Africa/Lagos"})",
       R"({"contact_phone":"+2348012345678"})", "/api/v1/settings",
       "Settings updated successfully"},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.target);
    const auto changed = Call(change.method, change.target, change.first);
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(Str(changed.json, "data.message"), change.message);
    const std::string tag = ETag(changed);
    const auto read = Call("GET", change.record);
    EXPECT_FALSE(tag.empty()) << changed.head;
    EXPECT_EQ(tag, ETag(read));
    // Works on a copy without the message, the one member the GET does not have, so that the rest
    // can be compared whole.
    boost::json::object record = At(changed.json, "data").as_object();
    record.erase("message");
    EXPECT_EQ(boost::json::value(record), At(read.json, "data"));
    // Uses the tag from the change's own answer, showing that a client needs no GET between two
    // changes.
    const auto next = Call(change.method, change.target, change.then, tag);
    EXPECT_EQ(next.status, 200) << next.body;
    EXPECT_EQ(ETag(next), ETag(Call("GET", change.record)));
  }
}

TEST_F(ConditionalTest, AnyVersionAbsentHeadersAndMissingRecords) {
  const auto created = Call("POST", "/api/v1/products", R"({"name":"Cup","price":2})");
  const std::string product = "/api/v1/products/" + Str(created.json, "data.id");
  const std::string tag = ETag(Call("GET", product));
  // The length counts the quotes HTTP puts round a tag, since ETag() strips nothing.
  EXPECT_EQ(tag.size(), 18U) << tag;
  // The same representation has the same tag.
  EXPECT_EQ(ETag(Call("GET", product)), tag);
  EXPECT_EQ(Call("PUT", product, R"({"name":"Mug"})", "*").status, 200);
  // If-Match may list several tags, and one match is enough: "0" is not the product's tag, the
  // freshly read one is.
  EXPECT_EQ(
      Call("PUT", product, R"({"name":"Jug"})", "\"0\", " + ETag(Call("GET", product))).status,
      200);
  // Without If-Match a change lands whatever happened since.
  EXPECT_EQ(Call("PUT", product, R"({"name":"Pot"})").status, 200);
  // A record that does not exist answers 404 even with an If-Match that could not match, not 412.
  const auto missing =
      Call("PUT", "/api/v1/products/00000000-0000-0000-0000-000000000000", R"({"name":"X"})", tag);
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(Str(missing.json, "error.message"), "Product not found");
  // The tag dates from before the three renames, so the delete is refused and the product is still
  // there for the next one, which sends the current tag.
  EXPECT_EQ(Call("DELETE", product, "", tag).status, 412);
  EXPECT_EQ(Call("DELETE", product, "", ETag(Call("GET", product))).status, 200);
}

}  // namespace
