// A person in several stores: a login answers the stores the account belongs to, and a token acts
// for one of them: the one the login names, else the only one, else the one the account owns,
// else none until one is chosen. Switching store starts a new login for another of them, and a
// refresh keeps the store its login was for while the account is still a member there.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "tests/support/api.hpp"

namespace {

using namespace testing_support;

class SeveralStores : public ::testing::Test {
 protected:
  // Every request reads the account again: a membership ended by SQL is seen at once.
  static void SetUpTestSuite() { server = new ApiServer("[jwt]\naccount_check_seconds = 0\n"); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  static std::string UserId(const std::string& email) {
    return std::string(server->Database()
                           .Query("SELECT id FROM users WHERE email = $1", pg::Args(email))
                           .Text(0, 0));
  }
  // A store set up by a fresh owner: its id.
  static std::string Store(const std::string& owner_email, const std::string& name) {
    return Str(TokenClaims(server->MerchantToken(owner_email, name)), "store_id");
  }
  // Joins the account to the store with the role (by hand: joining has no route of its own here).
  static void Join(const std::string& email, const std::string& store, const std::string& role) {
    server->Database().Query(
        "INSERT INTO store_members (store_id, user_id, role) VALUES ($1, $2, $3)",
        pg::Args(store, UserId(email), role));
  }
  static void Leave(const std::string& email, const std::string& store) {
    server->Database().Query("DELETE FROM store_members WHERE store_id = $1 AND user_id = $2",
                             pg::Args(store, UserId(email)));
  }
  static ApiServer::Reply Login(const std::string& email,
                                const std::optional<std::string>& store_id = std::nullopt) {
    std::string body = R"({"email":")" + email + R"(","password":"password123")";
    if (store_id)
      body += R"(,"store_id":")" + *store_id + "\"";
    return server->Call("POST", "/api/v1/auth/login", body + "}");
  }
  static ApiServer::Reply SwitchStore(const std::string& access, const std::string& store_id) {
    return server->Call("POST", "/api/v1/auth/switch-store", R"({"store_id":")" + store_id + "\"}",
                        access);
  }
  static ApiServer::Reply Refresh(const std::string& refresh) {
    return server->Call("POST", "/api/v1/auth/refresh", R"({"refresh_token":")" + refresh + "\"}");
  }
  // The store the answer's access token acts for ("" for none).
  static std::string TokenStore(const ApiServer::Reply& r) {
    return Str(TokenClaims(Str(r.json, "data.access_token")), "store_id");
  }
  // The answer's stores as "id:name:role", in its order.
  static std::vector<std::string> Stores(const ApiServer::Reply& r) {
    std::vector<std::string> out;
    for (const auto& s : At(r.json, "data.stores").as_array())
      out.push_back(Str(s, "id") + ":" + Str(s, "name") + ":" + Str(s, "role"));
    return out;
  }
  static void ExpectNotAMember(const ApiServer::Reply& r, const std::string& what) {
    EXPECT_EQ(r.status, 403) << what << ": " << r.body;
    EXPECT_EQ(Str(r.json, "error.code"), "permission_denied") << what;
    EXPECT_EQ(Str(r.json, "error.message"), "Not a member of this store") << what;
  }

  static inline ApiServer* server = nullptr;
};

TEST_F(SeveralStores, ALoginActsForTheNamedTheOnlyOrTheOwnedStore) {
  const std::string bakery = Store("baker@example.com", "Bakery");
  const std::string florist = Store("florist@example.com", "Florist");
  const std::string own = Store("both@example.com", "Own Shop");
  Join("both@example.com", bakery, "manager");
  server->SignUpAndLogin("one@example.com");
  Join("one@example.com", bakery, "cashier");
  server->SignUpAndLogin("two@example.com");
  Join("two@example.com", bakery, "cashier");
  Join("two@example.com", florist, "manager");
  server->SignUpAndLogin("none@example.com");

  struct Case {
    const char* name;
    std::string email;
    std::optional<std::string> named;
    std::string store;                // the token's
    std::vector<std::string> stores;  // the answer's, owned first, then as joined
  } cases[] = {
      {"an owner of one store",
       "baker@example.com",
       std::nullopt,
       bakery,
       {bakery + ":Bakery:owner"}},
      {"a member of one store",
       "one@example.com",
       std::nullopt,
       bakery,
       {bakery + ":Bakery:cashier"}},
      {"an owner who is a member elsewhere",
       "both@example.com",
       std::nullopt,
       own,
       {own + ":Own Shop:owner", bakery + ":Bakery:manager"}},
      {"an owner naming the other store",
       "both@example.com",
       bakery,
       bakery,
       {own + ":Own Shop:owner", bakery + ":Bakery:manager"}},
      {"a member of two, naming none",
       "two@example.com",
       std::nullopt,
       "",
       {bakery + ":Bakery:cashier", florist + ":Florist:manager"}},
      {"a member of two, naming one",
       "two@example.com",
       florist,
       florist,
       {bakery + ":Bakery:cashier", florist + ":Florist:manager"}},
      {"an account without a store", "none@example.com", std::nullopt, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Login(c.email, c.named);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(TokenStore(r), c.store);
    EXPECT_EQ(Stores(r), c.stores);
    // Today's members stay as they were, the stores beside them.
    std::vector<std::string> keys;
    for (const auto& kv : At(r.json, "data").as_object())
      keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "expires_in", "refresh_token",
                                              "stores", "user"}));
    EXPECT_EQ(Str(r.json, "data.user.email"), c.email);
    // The token works, for its store or for the account alone.
    const std::string access = Str(r.json, "data.access_token");
    EXPECT_EQ(server->Call("GET", "/api/v1/profile", "", access).status, 200);
    if (!c.store.empty()) {
      EXPECT_EQ(server->Call("GET", "/api/v1/products", "", access).status, 200);
    }
  }
}

TEST_F(SeveralStores, ALoginNamingAStoreNotItsOwnIsRefused) {
  const std::string mine = Store("mine@example.com", "Mine");
  const std::string theirs = Store("theirs@example.com", "Theirs");
  ExpectNotAMember(Login("mine@example.com", theirs), "another's store");
  // A store that does not exist is no store of the account's either.
  ExpectNotAMember(Login("mine@example.com", "00000000-0000-4000-8000-000000000000"),
                   "no such store");
  // The password is checked first: a wrong one tells nothing of the store.
  const auto wrong = server->Call(
      "POST", "/api/v1/auth/login",
      R"({"email":"mine@example.com","password":"wrong-password","store_id":")" + theirs + "\"}");
  EXPECT_EQ(wrong.status, 401) << wrong.body;
  const auto malformed = Login("mine@example.com", "not-a-store");
  EXPECT_EQ(malformed.status, 400) << malformed.body;
  EXPECT_EQ(TokenStore(Login("mine@example.com", mine)), mine);
}

TEST_F(SeveralStores, SwitchingStoreStartsANewLoginForAnotherOfTheAccountsStores) {
  const std::string deli = Store("deli@example.com", "Deli");
  const std::string kiosk = Store("kiosk@example.com", "Kiosk");
  const std::string elsewhere = Store("elsewhere@example.com", "Elsewhere");
  server->SignUpAndLogin("roamer@example.com");
  Join("roamer@example.com", deli, "cashier");
  Join("roamer@example.com", kiosk, "manager");

  const auto at_deli = Login("roamer@example.com", deli);
  ASSERT_EQ(at_deli.status, 200) << at_deli.body;
  const std::string deli_access = Str(at_deli.json, "data.access_token");
  // A cashier may not add products at the deli.
  const std::string product = R"({"name":"Tea","price":2})";
  EXPECT_EQ(server->Call("POST", "/api/v1/products", product, deli_access).status, 403);

  const auto at_kiosk = SwitchStore(deli_access, kiosk);
  ASSERT_EQ(at_kiosk.status, 200) << at_kiosk.body;
  EXPECT_EQ(TokenStore(at_kiosk), kiosk);
  EXPECT_EQ(Stores(at_kiosk),
            (std::vector<std::string>{deli + ":Deli:cashier", kiosk + ":Kiosk:manager"}));
  const std::string kiosk_access = Str(at_kiosk.json, "data.access_token");
  // A login of its own: another token family, whose refresh token works.
  EXPECT_NE(Str(TokenClaims(kiosk_access), "fam"), Str(TokenClaims(deli_access), "fam"));
  EXPECT_EQ(Str(TokenClaims(Str(at_kiosk.json, "data.refresh_token")), "fam"),
            Str(TokenClaims(kiosk_access), "fam"));
  // The manager of the kiosk may; the deli's token still acts for the deli, as a cashier.
  EXPECT_EQ(server->Call("POST", "/api/v1/products", product, kiosk_access).status, 201);
  EXPECT_EQ(server->Call("POST", "/api/v1/products", product, deli_access).status, 403);

  ExpectNotAMember(SwitchStore(kiosk_access, elsewhere), "a store of others");
  const auto unnamed = server->Call("POST", "/api/v1/auth/switch-store", "{}", kiosk_access);
  EXPECT_EQ(unnamed.status, 400) << unnamed.body;
  EXPECT_EQ(
      server->Call("POST", "/api/v1/auth/switch-store", R"({"store_id":")" + deli + "\"}").status,
      401);
  // A token without a store (several stores, none named) chooses one the same way.
  const auto unchosen = Login("roamer@example.com");
  ASSERT_EQ(TokenStore(unchosen), "");
  const auto chosen = SwitchStore(Str(unchosen.json, "data.access_token"), deli);
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(TokenStore(chosen), deli);
}

TEST_F(SeveralStores, ARefreshKeepsTheStoreOfItsLoginWhileAMemberThere) {
  const std::string market = Store("market@example.com", "Market");
  const std::string stall = Store("stall@example.com", "Stall");
  const std::string own = Store("keeper2@example.com", "Keeper Own");
  Join("keeper2@example.com", market, "manager");
  Join("keeper2@example.com", stall, "cashier");

  // An owner who switched to another store keeps it on refresh, not their own.
  const auto first = Login("keeper2@example.com");
  ASSERT_EQ(TokenStore(first), own);
  const auto switched = SwitchStore(Str(first.json, "data.access_token"), market);
  ASSERT_EQ(switched.status, 200) << switched.body;
  auto refreshed = Refresh(Str(switched.json, "data.refresh_token"));
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(TokenStore(refreshed), market);
  EXPECT_EQ(Stores(refreshed).size(), 3u);
  EXPECT_EQ(
      server->Call("GET", "/api/v1/dashboard", "", Str(refreshed.json, "data.access_token")).status,
      200);

  // Once the membership ends, the next refresh acts for the store a login would choose.
  Leave("keeper2@example.com", market);
  refreshed = Refresh(Str(refreshed.json, "data.refresh_token"));
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(TokenStore(refreshed), own);
  EXPECT_EQ(Stores(refreshed).size(), 2u);
  // And keeps that store from then on, even should the old membership come back.
  Join("keeper2@example.com", market, "manager");
  refreshed = Refresh(Str(refreshed.json, "data.refresh_token"));
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(TokenStore(refreshed), own);
}

}  // namespace
