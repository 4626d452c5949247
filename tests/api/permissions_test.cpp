// What each role may do. The routes come from the API document, which the server builds from its
// router's own table with each route's permission and the roles that hold it: every route is
// called by an owner, a manager and a cashier of one store, and answers 403 exactly when the
// document says the role lacks the permission. A route added later is in this table without
// anyone listing it here.
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "tests/support/api.hpp"

namespace {

using namespace testing_support;

std::string UserId(TestDatabase& db, const std::string& email) {
  return std::string(db.Query("SELECT id FROM users WHERE email = $1", pg::Args(email)).Text(0, 0));
}

// The three members of one store, each with a token for it.
class Permissions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new ApiServer();
    owner = new std::string(server->MerchantToken("owner@example.com", "Corner Shop"));
    store = new std::string(Str(TokenClaims(*owner), "store_id"));
    manager = new std::string(Member("manager@example.com", "manager"));
    cashier = new std::string(Member("cashier@example.com", "cashier"));
  }
  static void TearDownTestSuite() {
    delete server;
    delete owner;
    delete store;
    delete manager;
    delete cashier;
  }

  // A fresh user who joins the store with the role (by hand: the test is of what roles may do,
  // not of how people join), and a token of theirs for it.
  static std::string Member(const std::string& email, const char* role) {
    server->SignUpAndLogin(email);
    server->Database().Query(
        "INSERT INTO store_members (store_id, user_id, role) VALUES ($1, $2, $3)",
        pg::Args(*store, UserId(server->Database(), email), std::string(role)));
    return Login(email);
  }
  // A token for the member's only store.
  static std::string Login(const std::string& email) {
    const auto login = server->Call("POST", "/api/v1/auth/login",
                                    R"({"email":")" + email + R"(","password":"password123"})");
    EXPECT_EQ(login.status, 200) << login.body;
    return Str(login.json, "data.access_token");
  }

  static std::string Product(const std::string& name) {
    const auto r =
        server->Call("POST", "/api/v1/products",
                     R"({"name":")" + name + R"(","price":10,"stock_quantity":50})", *owner);
    EXPECT_EQ(r.status, 201) << r.body;
    return Str(r.json, "data.id");
  }

  static std::string Order(const std::string& token, const std::string& product) {
    const auto r = server->Call("POST", "/api/v1/orders",
                                R"({"customer_name":"Ann","items":[{"product_id":")" + product +
                                    R"(","quantity":1,"unit_price":10}]})",
                                token);
    EXPECT_EQ(r.status, 201) << r.body;
    return Str(r.json, "data.id");
  }

  static ApiServer* server;
  static std::string *owner, *store, *manager, *cashier;
};
ApiServer* Permissions::server = nullptr;
std::string* Permissions::owner = nullptr;
std::string* Permissions::store = nullptr;
std::string* Permissions::manager = nullptr;
std::string* Permissions::cashier = nullptr;

void ExpectRefusal(const ApiServer::Reply& r, const std::string& permission,
                   const std::string& what) {
  EXPECT_EQ(r.status, 403) << what << ": " << r.body;
  EXPECT_EQ(At(r.json, "error.code"), boost::json::value("permission_denied")) << what;
  EXPECT_EQ(At(r.json, "error.message"), boost::json::value("Insufficient permissions")) << what;
  EXPECT_EQ(At(r.json, "error.details"),
            boost::json::value("this needs the permission " + permission))
      << what;
}

TEST_F(Permissions, EveryRouteAnswersEachRoleAsItsPermissionSays) {
  const auto doc = server->Call("GET", "/api/v1/openapi.json");
  ASSERT_EQ(doc.status, 200);
  struct Caller {
    const char* role;
    std::string* token;
  };
  const Caller callers[] = {{"owner", owner}, {"manager", manager}, {"cashier", cashier}};
  // Ids of nothing: a route a role may call then answers 400 or 404, never 403.
  static const std::regex kParam(R"(\{[A-Za-z_]+\})");
  const std::string nothing = "00000000-0000-4000-8000-000000000000";
  std::set<std::string> refused_somewhere;
  int checked = 0;
  for (const auto& [path, item] : At(doc.json, "paths").as_object()) {
    const std::string target = std::regex_replace(std::string(path), kParam, nothing);
    for (const auto& [method, op] : item.as_object()) {
      if (!op.is_object() || !op.as_object().contains("x-roles"))
        continue;
      const std::string name(At(op, "operationId").as_string());
      const std::string permission(At(op, "x-permission").as_string());
      std::set<std::string> roles;
      for (const auto& role : At(op, "x-roles").as_array())
        roles.emplace(role.as_string());
      std::string upper(method);
      for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      const bool has_body = op.as_object().contains("requestBody");
      for (const Caller& caller : callers) {
        std::string what(caller.role);
        what.append(" ").append(upper).append(" ").append(target);
        const auto r = server->Call(upper, target, has_body ? "{}" : "", *caller.token);
        if (roles.contains(caller.role)) {
          EXPECT_NE(r.status, 403) << what << " (" << name << "): " << r.body;
        } else {
          ExpectRefusal(r, permission, what);
          refused_somewhere.insert(name);
        }
        ++checked;
        // A route that ends the caller's session (logging out) leaves them to log in again.
        if (server->Call("GET", "/api/v1/profile", "", *caller.token).status == 401)
          *caller.token = Login(std::string(caller.role) + "@example.com");
      }
    }
  }
  // Every area has routes, and the table refuses something: the loop did test the roles.
  EXPECT_GE(checked, 3 * 35);
  for (const char* name : {"UpdateSettings", "CreateProduct", "GetDashboard", "UpdateOrderStatus"})
    EXPECT_TRUE(refused_somewhere.contains(name)) << name;
  // The refused calls changed nothing: the store still has no product.
  EXPECT_EQ(At(server->Call("GET", "/api/v1/products", "", *owner).json, "data.total"),
            boost::json::value(0));
}

TEST_F(Permissions, ListsAsCsvNeedTheExportsPermission) {
  for (const char* path : {"/api/v1/products", "/api/v1/orders", "/api/v1/inventory/movements"}) {
    const std::string target = std::string(path) + "?format=csv";
    ExpectRefusal(server->Call("GET", target, "", *cashier), "exports",
                  std::string("cashier ") + target);
    EXPECT_EQ(server->Call("GET", target, "", *manager).status, 200) << target;
    // The same list as JSON is the cashier's to read.
    EXPECT_EQ(server->Call("GET", path, "", *cashier).status, 200) << path;
  }
}

// A cashier reaches the orders they recorded since the start of the store's day, and those
// orders' invoices; another order's id answers as a missing one. A manager works beside them
// and sees everything.
TEST_F(Permissions, ACashierReachesOnlyTheOrdersTheyRecordedToday) {
  const std::string product = Product("Tea");
  const std::string owners = Order(*owner, product);
  const std::string mine = Order(*cashier, product);
  const std::string old = Order(*cashier, product);
  server->Database().Query(
      "UPDATE orders SET created_at = now() - interval '2 days' WHERE store_id = $1 AND id = $2",
      pg::Args(*store, old));

  const auto listed = server->Call("GET", "/api/v1/orders", "", *cashier);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(At(listed.json, "data.total"), boost::json::value(1));
  EXPECT_EQ(At(listed.json, "data.data.0.id"), boost::json::value(mine));
  EXPECT_EQ(At(listed.json, "data.data.0.created_by"),
            boost::json::value(UserId(server->Database(), "cashier@example.com")));
  const auto all = server->Call("GET", "/api/v1/orders", "", *manager);
  EXPECT_GE(At(all.json, "data.total").as_int64(), 3);

  for (const std::string& other : {owners, old}) {
    for (const char* suffix : {"", "/invoice"}) {
      const auto r = server->Call("GET", "/api/v1/orders/" + other + suffix, "", *cashier);
      EXPECT_EQ(r.status, 404) << other << suffix << ": " << r.body;
    }
    EXPECT_EQ(server->Call("DELETE", "/api/v1/orders/" + other, "", *cashier).status, 404);
    EXPECT_EQ(server
                  ->Call("PATCH", "/api/v1/orders/" + other + "/payment", R"({"status":"PAID"})",
                         *cashier)
                  .status,
              404);
  }
  EXPECT_EQ(server->Call("GET", "/api/v1/orders/" + mine, "", *cashier).status, 200);

  // Paid by the cashier; refunding is not theirs, nor is a failed payment.
  EXPECT_EQ(
      server->Call("PATCH", "/api/v1/orders/" + mine + "/payment", R"({"status":"PAID"})", *cashier)
          .status,
      200);
  ExpectRefusal(server->Call("PATCH", "/api/v1/orders/" + mine + "/payment",
                             R"({"status":"REFUNDED"})", *cashier),
                "refunds", "cashier refund");
  ExpectRefusal(server->Call("PATCH", "/api/v1/orders/" + mine + "/payment",
                             R"({"status":"FAILED"})", *cashier),
                "orders_manage", "cashier failed payment");
  const auto invoice = server->Call("GET", "/api/v1/orders/" + mine + "/invoice", "", *cashier);
  ASSERT_EQ(invoice.status, 200) << invoice.body;
  const std::string invoice_id = Str(invoice.json, "data.id");
  EXPECT_EQ(server->Call("GET", "/api/v1/invoices/" + invoice_id, "", *cashier).status, 200);
  ExpectRefusal(server->Call("GET", "/api/v1/invoices", "", *cashier), "invoices_list",
                "cashier invoice list");

  // The owner's order, paid: its invoice is out of the cashier's reach by its own id too.
  ASSERT_EQ(
      server
          ->Call("PATCH", "/api/v1/orders/" + owners + "/payment", R"({"status":"PAID"})", *manager)
          .status,
      200);
  const auto owners_invoice =
      server->Call("GET", "/api/v1/orders/" + owners + "/invoice", "", *manager);
  ASSERT_EQ(owners_invoice.status, 200) << owners_invoice.body;
  EXPECT_EQ(
      server->Call("GET", "/api/v1/invoices/" + Str(owners_invoice.json, "data.id"), "", *cashier)
          .status,
      404);

  // The manager refunds what the cashier may not, and the cashier cancels their own order.
  EXPECT_EQ(server
                ->Call("PATCH", "/api/v1/orders/" + mine + "/payment", R"({"status":"REFUNDED"})",
                       *manager)
                .status,
            200);
  const std::string spare = Order(*cashier, product);
  EXPECT_EQ(server->Call("DELETE", "/api/v1/orders/" + spare, "", *cashier).status, 200);
}

}  // namespace
