// The people of a store: a token acts for a store only while its user is a member there, with
// the member's role; each route admits the roles it declares, and the API document shows them.
#include <string>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "tests/support/api.hpp"

namespace {

using namespace testing_support;

std::string UserId(TestDatabase& db, const std::string& email) {
  return std::string(db.Query("SELECT id FROM users WHERE email = $1", pg::Args(email)).Text(0, 0));
}

std::string LoginToken(ApiServer& api, const std::string& email) {
  const auto login = api.Call("POST", "/api/v1/auth/login",
                              R"({"email":")" + email + R"(","password":"password123"})");
  EXPECT_EQ(login.status, 200) << login.body;
  return Str(login.json, "data.access_token");
}

// Every read is checked against the database: a membership ended by hand ends its tokens at
// the next request.
class StoreMembers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new ApiServer("[jwt]\naccount_check_seconds = 0\n"); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  // A fresh user who joins the store with the role (by hand: joining has no route yet), and a
  // token of theirs, which acts for that store (their only one).
  std::string Member(const std::string& email, const std::string& store, const char* role) {
    server->SignUpAndLogin(email);
    server->Database().Query(
        "INSERT INTO store_members (store_id, user_id, role) VALUES ($1, $2, $3)",
        pg::Args(store, UserId(server->Database(), email), std::string(role)));
    return LoginToken(*server, email);
  }

  static ApiServer* server;
};
ApiServer* StoreMembers::server = nullptr;

TEST_F(StoreMembers, SettingUpAStoreMakesItsOwnerWhoseNextTokenActsForIt) {
  const std::string token = server->MerchantToken("owner@example.com", "Owner Shop");
  const std::string store = Str(TokenClaims(token), "store_id");
  const auto members = server->Database().Query(
      "SELECT role FROM store_members WHERE store_id = $1 AND user_id = $2",
      pg::Args(store, UserId(server->Database(), "owner@example.com")));
  ASSERT_EQ(members.Size(), 1);
  EXPECT_EQ(members.Text(0, 0), "owner");
  EXPECT_EQ(server->Call("GET", "/api/v1/products", "", token).status, 200);
}

TEST_F(StoreMembers, EachRouteAdmitsTheRolesItDeclares) {
  const std::string owner = server->MerchantToken("boss@example.com", "Boss Shop");
  const std::string store = Str(TokenClaims(owner), "store_id");
  const std::string manager = Member("manager@example.com", store, "manager");
  const std::string cashier = Member("cashier@example.com", store, "cashier");
  EXPECT_EQ(Str(TokenClaims(cashier), "store_id"), store);

  struct Case {
    const char* who;
    const std::string& token;
    const char *method, *path, *body;
    int status;
  };
  const Case cases[] = {
      {"manager", manager, "POST", "/api/v1/products", R"({"name":"Mug","price":4})", 201},
      {"cashier", cashier, "POST", "/api/v1/products", R"({"name":"Cup","price":4})", 403},
      {"cashier", cashier, "GET", "/api/v1/products", "", 200},
      {"cashier", cashier, "GET", "/api/v1/settings", "", 200},
      {"cashier", cashier, "PUT", "/api/v1/settings", R"({"tax_rate":5})", 403},
      {"cashier", cashier, "POST", "/api/v1/settings/currency", R"({"currency":"EUR"})", 403},
      {"manager", manager, "PUT", "/api/v1/settings", R"({"tax_rate":5})", 403},
      {"manager", manager, "GET", "/api/v1/dashboard", "", 200},
      {"owner", owner, "PUT", "/api/v1/settings", R"({"tax_rate":5})", 200},
      {"owner", owner, "POST", "/api/v1/settings/currency", R"({"currency":"EUR"})", 200},
  };
  for (const Case& c : cases) {
    const auto r = server->Call(c.method, c.path, c.body, c.token);
    EXPECT_EQ(r.status, c.status) << c.who << " " << c.method << " " << c.path << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(At(r.json, "error.code"), boost::json::value("permission_denied"));
      EXPECT_EQ(At(r.json, "error.message"), boost::json::value("Insufficient permissions"));
    }
  }
  // The refused changes changed nothing; the owner's did.
  const auto settings = server->Call("GET", "/api/v1/settings", "", cashier);
  EXPECT_EQ(At(settings.json, "data.currency"), boost::json::value("EUR"));
  // What the manager made belongs to the store: the owner sees it.
  EXPECT_EQ(At(server->Call("GET", "/api/v1/products", "", owner).json, "data.total"),
            boost::json::value(1));
}

TEST_F(StoreMembers, AnEndedMembershipEndsTheTokensForThatStoreOnly) {
  const std::string owner = server->MerchantToken("keeper@example.com", "Keeper Shop");
  const std::string store = Str(TokenClaims(owner), "store_id");
  const std::string cashier = Member("leaver@example.com", store, "cashier");
  ASSERT_EQ(server->Call("GET", "/api/v1/products", "", cashier).status, 200);

  server->Database().Query("DELETE FROM store_members WHERE store_id = $1 AND user_id = $2",
                           pg::Args(store, UserId(server->Database(), "leaver@example.com")));
  for (const char* path : {"/api/v1/products", "/api/v1/profile"}) {
    const auto r = server->Call("GET", path, "", cashier);
    EXPECT_EQ(r.status, 401) << path << ": " << r.body;
    EXPECT_EQ(At(r.json, "error.message"), boost::json::value("Invalid or expired token"));
  }
  // The account itself stands: a new login gives a token without a store.
  const std::string fresh = LoginToken(*server, "leaver@example.com");
  EXPECT_EQ(Str(TokenClaims(fresh), "store_id"), "");
  EXPECT_EQ(server->Call("GET", "/api/v1/profile", "", fresh).status, 200);
  EXPECT_EQ(server->Call("GET", "/api/v1/products", "", owner).status, 200);
}

TEST_F(StoreMembers, TheDocumentShowsEachRoutesRoles) {
  const auto doc = server->Call("GET", "/api/v1/openapi.json");
  ASSERT_EQ(doc.status, 200);
  const auto& settings = At(doc.json, "paths./api/v1/settings.put");
  EXPECT_EQ(boost::json::serialize(At(settings, "x-roles")), R"(["owner"])");
  EXPECT_TRUE(At(settings, "responses").as_object().contains("403"));
  const auto& products = At(doc.json, "paths./api/v1/products.get");
  EXPECT_EQ(boost::json::serialize(At(products, "x-roles")), R"(["owner","manager","cashier"])");
  // Public routes have no roles.
  EXPECT_TRUE(At(doc.json, "paths./api/v1/auth/login.post.x-roles").is_null());
}

// With the default trust window the token check keeps what it read of an account; a store just
// set up is still seen at once, since a membership missing from memory is read again.
TEST(StoreMembersKept, ANewStoresTokenWorksAtOnceThoughTheAccountWasJustRead) {
  ApiServer api;
  const auto login = api.SignUpAndLogin("quick@example.com");
  const std::string first(login.at("access_token").as_string());
  ASSERT_EQ(api.Call("GET", "/api/v1/profile", "", first).status, 200);
  ASSERT_EQ(
      api.Call("POST", "/api/v1/setup/store", R"({"name":"Quick Shop","currency":"NGN"})", first)
          .status,
      201);
  const std::string token = LoginToken(api, "quick@example.com");
  EXPECT_EQ(api.Call("GET", "/api/v1/products", "", token).status, 200);
}

}  // namespace
