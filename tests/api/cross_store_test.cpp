// Every signed-in route with a record's id in its path, called by one store with another store's
// existing id, answers 404 and changes nothing of the other store. The routes come from the API
// document, which the server builds from its router's own table (openapi_test holds the two
// equal): a route added later is in this table without anyone listing it here.
#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "tests/support/api.hpp"

namespace {

using namespace testing_support;

// A route's path parameters name a record of one of these kinds, by the area it hangs under.
enum class Kind : uint8_t { kProduct, kOrder, kInvoice, kMember, kInvitation, kSession };

const std::map<std::string, Kind>& AreaKinds() {
  static const std::map<std::string, Kind> kKinds{
      {"products", Kind::kProduct}, {"inventory", Kind::kProduct}, {"orders", Kind::kOrder},
      {"invoices", Kind::kInvoice}, {"staff", Kind::kMember},      {"auth", Kind::kSession}};
  return kKinds;
}

std::string PngForm() {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.png\"\r\n"
         "Content-Type: image/png\r\n\r\n" +
         std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'p') + "\r\n--XyZ--\r\n";
}

// A body each change would accept for a record of the caller's own store: the refusal must then
// come from the id alone. A route that takes a body and is missing here fails the test.
struct Body {
  std::string text, content_type = "application/json";
};
const std::map<std::string, Body>& Bodies() {
  static const std::map<std::string, Body> kBodies{
      {"UpdateProduct", {R"({"name":"Taken"})"}},
      {"UploadProductImage", {PngForm(), "multipart/form-data; boundary=XyZ"}},
      {"UpdateStock", {R"({"quantity":0})"}},
      {"UpdateOrderStatus", {R"({"status":"CONFIRMED"})"}},
      {"UpdatePaymentStatus", {R"({"status":"REFUNDED"})"}},
      {"SendInvoice", {R"({"to":"buyer@example.com"})"}},
      {"ChangeMemberRole", {R"({"role":"cashier"})"}},
  };
  return kBodies;
}

// What the victim store holds: row counts and the latest change of each of its tables.
std::string Snapshot(TestDatabase& db, const std::string& store) {
  std::string out;
  for (const char* table : {"products", "orders", "invoices", "stock_movements", "stock_alerts",
                            "media", "store_members", "store_invitations"}) {
    const bool changes = std::string(table) == "products" || std::string(table) == "orders";
    const std::string sql = std::string("SELECT count(*)::text || ' ' || ") +
                            (changes ? "coalesce(max(updated_at)::text, '-')" : "'-'") + " FROM " +
                            table + " WHERE store_id = $1";
    const pg::Rows rows = db.Query(sql, pg::Args(store));
    out += std::string(table) + ": " + std::string(rows.Text(0, 0)) + "\n";
  }
  const pg::Rows invoices = db.Query(
      "SELECT coalesce(string_agg(status, ',' ORDER BY id), '') FROM invoices WHERE store_id = $1",
      pg::Args(store));
  out += "invoice states: " + std::string(invoices.Text(0, 0)) + "\n";
  const pg::Rows items = db.Query(
      "SELECT count(*) FROM order_items WHERE order_id IN (SELECT id FROM orders WHERE "
      "store_id = $1)",
      pg::Args(store));
  out += "order items: " + std::string(items.Text(0, 0)) + "\n";
  return out;
}

TEST(CrossStore, EveryRouteWithAnIdAnswersNotFoundForAnotherStoresRecordAndChangesNothing) {
  const std::string outbox = MakeTempDir();
  ApiServer api("[mail]\noutbox_dir = " + outbox +
                "\nfrom = shop@example.com\ninvite_url = https://app.example.com/join?t=\n");
  const std::string intruder = api.MerchantToken("intruder@example.com", "Intruder Shop");
  const std::string victim = api.MerchantToken("victim@example.com", "Victim Shop");
  const std::string victim_store = Str(TokenClaims(victim), "store_id");

  // The victim's records: a product below its low-stock threshold (an open alert), an order of
  // it, paid (its invoice), and the product's image.
  const auto product =
      api.Call("POST", "/api/v1/products",
               R"({"name":"Vase","price":40,"stock_quantity":5,"low_stock_threshold":10})", victim);
  ASSERT_EQ(product.status, 201) << product.body;
  const std::string product_id = Str(product.json, "data.id");
  ASSERT_EQ(api.Call("POST", "/api/v1/products/" + product_id + "/image", PngForm(), victim,
                     {{"Content-Type", "multipart/form-data; boundary=XyZ"}})
                .status,
            200);
  const auto order = api.Call("POST", "/api/v1/orders",
                              R"({"customer_name":"Ann","customer_email":"ann@example.com",)"
                              R"("items":[{"product_id":")" +
                                  product_id + R"(","quantity":1,"unit_price":40}]})",
                              victim);
  ASSERT_EQ(order.status, 201) << order.body;
  const std::string order_id = Str(order.json, "data.id");
  ASSERT_EQ(
      api.Call("PATCH", "/api/v1/orders/" + order_id + "/payment", R"({"status":"PAID"})", victim)
          .status,
      200);
  const auto invoice = api.Call("GET", "/api/v1/orders/" + order_id + "/invoice", "", victim);
  ASSERT_EQ(invoice.status, 200) << invoice.body;
  // A pending invitation of the victim's, and the victim's owner as a member.
  const auto invitation = api.Call("POST", "/api/v1/staff/invitations",
                                   R"({"email":"cashier@example.com","role":"cashier"})", victim);
  ASSERT_EQ(invitation.status, 201) << invitation.body;
  const std::map<Kind, std::string> ids{{Kind::kProduct, product_id},
                                        {Kind::kOrder, order_id},
                                        {Kind::kInvoice, Str(invoice.json, "data.id")},
                                        {Kind::kMember, Str(TokenClaims(victim), "user_id")},
                                        {Kind::kInvitation, Str(invitation.json, "data.id")},
                                        {Kind::kSession, Str(TokenClaims(victim), "fam")}};
  const size_t mailed = OutboxFiles(outbox).size();

  const auto doc = api.Call("GET", "/api/v1/openapi.json");
  ASSERT_EQ(doc.status, 200);
  const std::string before = Snapshot(api.Database(), victim_store);
  static const std::regex kArea(R"(^/api/v1/([a-z-]+)/)");
  static const std::regex kParam(R"(\{[A-Za-z_]+\})");
  int checked = 0;
  for (const auto& [path, item] : At(doc.json, "paths").as_object()) {
    const std::string pattern(path);
    if (pattern.find('{') == std::string::npos)
      continue;
    for (const auto& [method, op] : item.as_object()) {
      // Public routes (the uploaded files) name no store's record by id.
      if (!op.is_object() || At(op, "security").as_array().empty())
        continue;
      const std::string name(At(op, "operationId").as_string());
      std::smatch area;
      ASSERT_TRUE(std::regex_search(pattern, area, kArea)) << pattern;
      const auto kind = AreaKinds().find(area[1].str());
      ASSERT_NE(kind, AreaKinds().end())
          << name << " " << pattern << ": which record does its id name? Add its area above.";
      const Kind named =
          pattern.starts_with("/api/v1/staff/invitations/") ? Kind::kInvitation : kind->second;
      const std::string target = std::regex_replace(pattern, kParam, ids.at(named));
      std::string upper(method);
      for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      Body body;
      if (op.as_object().contains("requestBody")) {
        const auto given = Bodies().find(name);
        ASSERT_NE(given, Bodies().end()) << name << " takes a body: add one the route accepts";
        body = given->second;
      }
      const auto r =
          api.Call(upper, target, body.text, intruder,
                   body.text.empty()
                       ? std::map<std::string, std::string>{}
                       : std::map<std::string, std::string>{{"Content-Type", body.content_type}});
      EXPECT_EQ(r.status, 404) << upper << " " << target << " (" << name << "): " << r.body;
      if (r.json.is_object()) {
        EXPECT_EQ(At(r.json, "error.code"), boost::json::value("not_found")) << name;
      }
      ++checked;
    }
  }
  // Products, their stock and history, orders and invoices: every area above has routes.
  EXPECT_GE(checked, 15);
  EXPECT_EQ(Snapshot(api.Database(), victim_store), before);
  EXPECT_EQ(OutboxFiles(outbox).size(), mailed);

  // The same calls by the victim itself reach its records: the table above did test the ids.
  // (Its session stands too: every call below carries its token.)
  EXPECT_EQ(api.Call("GET", "/api/v1/products/" + product_id, "", victim).status, 200);
  EXPECT_EQ(api.Call("GET", "/api/v1/orders/" + order_id, "", victim).status, 200);
  EXPECT_EQ(api.Call("GET", "/api/v1/invoices/" + ids.at(Kind::kInvoice), "", victim).status, 200);
}

}  // namespace
