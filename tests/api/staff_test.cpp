// The people of a store: the owner invites by mail, the invited join with or without an account
// of their own, and the owner changes roles, removes members and hands the store over; a
// cashier and a manager then work in the store at once.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/api.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace testing_support;

// One server and one outbox serve the whole suite, so accounts, stores and mails of one test stay
// visible to the next. Each test therefore uses its own addresses and shop names.
class Staff : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory comes first because the server's configuration names it. invite_url ends in
    // "?t=", and Invite expects the token directly after it.
    outbox = new std::string(MakeTempDir());
    server = new ApiServer("[mail]\noutbox_dir = " + *outbox +
                           "\nfrom = shop@kovalta.test\ninvite_url = https://app.test/join?t=\n");
  }
  static void TearDownTestSuite() {
    delete server;
    delete outbox;
  }

  // Invites the address with the role and answers the token the mail carries.
  static std::string Invite(const std::string& owner, const std::string& email,
                            const std::string& role) {
    // Taken before the request: mails of earlier invitations may still lie in the shared outbox,
    // so only the difference shows the new one.
    const auto before = OutboxFiles(*outbox);
    const auto r = server->Call("POST", "/api/v1/staff/invitations",
                                R"({"email":")" + email + R"(","role":")" + role + R"("})", owner);
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(Str(r.json, "data.email"), email);
    EXPECT_EQ(Str(r.json, "data.role"), role);
    // Searches the raw body for the word, so a field of that name at any depth fails the check.
    EXPECT_EQ(r.body.find("token"), std::string::npos) << "the token goes only to the address";
    // The one new message (the outbox's names do not follow the order of writing).
    std::vector<std::string> added;
    for (const std::string& file : OutboxFiles(*outbox)) {
      if (std::find(before.begin(), before.end(), file) == before.end())
        added.push_back(file);
    }
    // ASSERT macros need a function returning void, so this helper records failures with EXPECT
    // and goes on. With no new mail it returns an empty token, since front() of an empty vector is
    // undefined.
    EXPECT_EQ(added.size(), 1u);
    if (added.empty())
      return "";
    // Read without waiting: the message has to be in the outbox by the time the 201 arrives.
    const std::string mail = ReadFile(added.front());
    EXPECT_NE(mail.find(email), std::string::npos);
    std::smatch m;
    // Group 1 is the token, 64 lowercase hex digits. The link must stand unbroken in the mail to
    // match. The match refers into mail, which therefore has to outlive m.
    EXPECT_TRUE(
        std::regex_search(mail, m, std::regex(R"(https://app\.test/join\?t=([0-9a-f]{64}))")))
        << mail;
    // A failed search leaves m empty, so the size is checked before group 1 is read.
    return m.size() > 1 ? m[1].str() : "";
  }

  // Sent without an access token, as the invited may have no account yet. extra is raw JSON
  // spliced in after the token and must start with a comma: token ab with ,"password":"x" gives
  // {"token":"ab","password":"x"}.
  static ApiServer::Reply Accept(const std::string& token, const std::string& extra = "") {
    return server->Call("POST", "/api/v1/staff/invitations/accept",
                        R"({"token":")" + token + "\"" + extra + "}");
  }

  // Names no store: the accounts that log in here belong to a single one, so the token acts for
  // that.
  static std::string Login(const std::string& email, const std::string& password) {
    const auto r = server->Call("POST", "/api/v1/auth/login",
                                R"({"email":")" + email + R"(","password":")" + password + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    return Str(r.json, "data.access_token");
  }

  // Reads the first row unchecked, so the account must exist already. The id is copied out before
  // the temporary query result goes away.
  static std::string UserId(const std::string& email) {
    return std::string(server->Database()
                           .Query("SELECT id FROM users WHERE email = $1", pg::Args(email))
                           .Text(0, 0));
  }

  static ApiServer* server;
  static std::string* outbox;
};
ApiServer* Staff::server = nullptr;
std::string* Staff::outbox = nullptr;

TEST_F(Staff, AnInvitationMakesANewAccountOnceAndItsLinkThenStops) {
  const std::string owner = server->MerchantToken("boss@example.com", "Boss Shop");
  const std::string store = Str(TokenClaims(owner), "store_id");
  const std::string token = Invite(owner, "till@example.com", "cashier");

  const auto pending = server->Call("GET", "/api/v1/staff/invitations", "", owner);
  ASSERT_EQ(pending.status, 200) << pending.body;
  EXPECT_EQ(At(pending.json, "data").as_array().size(), 1u);

  // A new account needs its password.
  EXPECT_EQ(Accept(token).status, 400);
  // The same token works after the refusal above: a request without a password does not use up the
  // invitation.
  const auto accepted = Accept(token, R"(,"password":"till-pass-1","first_name":"Tia")");
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(Str(accepted.json, "data.store_id"), store);
  EXPECT_EQ(Str(accepted.json, "data.store_name"), "Boss Shop");
  EXPECT_EQ(Str(accepted.json, "data.role"), "cashier");
  EXPECT_EQ(At(accepted.json, "data.account_created"), boost::json::value(true));

  // Single use.
  const auto again = Accept(token, R"(,"password":"till-pass-1")");
  // A password was sent this time too, so a missing one cannot be the cause; the message confirms
  // that the link itself is spent.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Str(again.json, "error.message"), "Invalid or expired invitation");

  const std::string cashier = Login("till@example.com", "till-pass-1");
  EXPECT_EQ(Str(TokenClaims(cashier), "store_id"), store);
  EXPECT_EQ(server->Call("GET", "/api/v1/products", "", cashier).status, 200);
  EXPECT_EQ(server->Call("PUT", "/api/v1/settings", R"({"tax_rate":5})", cashier).status, 403);
  const auto members = server->Call("GET", "/api/v1/staff", "", owner);
  ASSERT_EQ(members.status, 200) << members.body;
  // The owner is listed first, which puts the new member at index 1.
  EXPECT_EQ(Str(members.json, "data.0.role"), "owner");
  EXPECT_EQ(Str(members.json, "data.1.email"), "till@example.com");
  EXPECT_EQ(Str(members.json, "data.1.first_name"), "Tia");
  // Accepting takes the invitation off the pending list, which held one entry before.
  EXPECT_TRUE(At(server->Call("GET", "/api/v1/staff/invitations", "", owner).json, "data")
                  .as_array()
                  .empty());
}

TEST_F(Staff, AnExistingAccountJoinsAsItIsAndStaleLinksAreRefused) {
  const std::string owner = server->MerchantToken("shop2@example.com", "Second Shop");
  const std::string store = Str(TokenClaims(owner), "store_id");
  // The account exists before it is invited, so accepting needs no password later on.
  server->SignUpAndLogin("books@example.com");

  // A second invitation of an address replaces the first: its link stops.
  const std::string first = Invite(owner, "books@example.com", "cashier");
  const std::string second = Invite(owner, "books@example.com", "manager");
  // Tried while the second invitation is still open, so the refusal comes from the replacement and
  // not from the account having joined.
  EXPECT_EQ(Accept(first).status, 400);
  const auto joined = Accept(second);
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(At(joined.json, "data.account_created"), boost::json::value(false));
  EXPECT_EQ(Str(joined.json, "data.role"), "manager");
  // Read from the table as well as the answer: exactly one membership, with the role of the second
  // invitation and not the first's cashier.
  const auto member = server->Database().Query(
      "SELECT role FROM store_members WHERE store_id = $1 AND user_id = $2",
      pg::Args(store, UserId("books@example.com")));
  ASSERT_EQ(member.Size(), 1);
  EXPECT_EQ(member.Text(0, 0), "manager");

  // An expired and a revoked link say the same; a member is not invited again.
  const std::string expired = Invite(owner, "late@example.com", "cashier");
  // Moves the expiry into the past instead of waiting for it.
  server->Database().Query(
      "UPDATE store_invitations SET expires_at = now() - interval '1 minute' "
      "WHERE store_id = $1 AND email = 'late@example.com'",
      pg::Args(store));
  // This address has no account, so a password is sent to rule out a missing one as the reason for
  // the 400.
  EXPECT_EQ(Accept(expired, R"(,"password":"late-pass-1")").status, 400);
  Invite(owner, "gone@example.com", "cashier");
  const auto listed = server->Call("GET", "/api/v1/staff/invitations", "", owner);
  std::string gone_id;
  // Found by address, not by position, since the list may hold other invitations.
  for (const auto& i : At(listed.json, "data").as_array()) {
    if (i.at("email") == "gone@example.com")
      gone_id = std::string(i.at("id").as_string());
  }
  ASSERT_FALSE(gone_id.empty()) << listed.body;
  EXPECT_EQ(server->Call("DELETE", "/api/v1/staff/invitations/" + gone_id, "", owner).status, 200);
  // A revoked invitation is no longer found, so revoking twice gives 404.
  EXPECT_EQ(server->Call("DELETE", "/api/v1/staff/invitations/" + gone_id, "", owner).status, 404);
  const auto member_again =
      server->Call("POST", "/api/v1/staff/invitations",
                   R"({"email":"BOOKS@example.com","role":"cashier"})", owner);
  // The capitals matter: were addresses compared by case, BOOKS@ would pass as someone new and be
  // invited.
  EXPECT_EQ(member_again.status, 409) << member_again.body;

  struct Refused {
    const char* body;
    int status;
  };
  // The type is spelled out in each element because a range-for cannot deduce it from nested bare
  // braces. "owner" is a real role but cannot be given by invitation; make-owner hands it over in
  // the next test.
  for (const Refused& r : {Refused{R"({"email":"x@example.com","role":"owner"})", 400},
                           Refused{R"({"email":"x@example.com","role":"boss"})", 400},
                           Refused{R"({"email":"x@example.com"})", 400},
                           Refused{R"({"email":"not-an-address","role":"cashier"})", 400}}) {
    EXPECT_EQ(server->Call("POST", "/api/v1/staff/invitations", r.body, owner).status, r.status)
        << r.body;
  }
}

// Roles move at once; the owner stays until the store is handed over, and then the former owner
// is a manager. A cashier and a manager work side by side meanwhile.
TEST_F(Staff, RolesChangeAtOnceAndTheStoreAlwaysKeepsItsOwner) {
  const std::string owner = server->MerchantToken("founder@example.com", "Founder Shop");
  const std::string owner_id = Str(TokenClaims(owner), "user_id");
  ASSERT_EQ(
      Accept(Invite(owner, "anna@example.com", "cashier"), R"(,"password":"anna-pass-1")").status,
      200);
  ASSERT_EQ(
      Accept(Invite(owner, "max@example.com", "manager"), R"(,"password":"max-pass-12")").status,
      200);
  // Both tokens are issued here and kept to the end, so any later change in what they allow comes
  // from the membership, not from a new login.
  const std::string anna = Login("anna@example.com", "anna-pass-1");
  const std::string max = Login("max@example.com", "max-pass-12");
  const std::string anna_id = UserId("anna@example.com");
  const std::string max_id = UserId("max@example.com");

  // Side by side: the manager stocks a product, the cashier sells it; neither does the other's
  // part of the other's job beyond their role.
  const auto product = server->Call("POST", "/api/v1/products",
                                    R"({"name":"Soap","price":3,"stock_quantity":10})", max);
  ASSERT_EQ(product.status, 201) << product.body;
  EXPECT_EQ(server->Call("POST", "/api/v1/products", R"({"name":"Gum","price":1})", anna).status,
            403);
  const auto sold =
      server->Call("POST", "/api/v1/orders",
                   R"({"customer_name":"Bo","items":[{"product_id":")" +
                       Str(product.json, "data.id") + R"(","quantity":2,"unit_price":3}]})",
                   anna);
  ASSERT_EQ(sold.status, 201) << sold.body;
  // The total counts orders, so it is 1; the money of this sale would be 2 x 3 = 6.
  EXPECT_EQ(At(server->Call("GET", "/api/v1/orders", "", max).json, "data.total"),
            boost::json::value(1));
  // A manager may stock products but not even read the staff list.
  EXPECT_EQ(server->Call("GET", "/api/v1/staff", "", max).status, 403);

  // The cashier becomes a manager: the same token now may stock products.
  EXPECT_EQ(
      server->Call("PATCH", "/api/v1/staff/" + anna_id, R"({"role":"manager"})", owner).status,
      200);
  // The same request with the same token got 403 above: the role is taken from the current
  // membership, not from the one held at login.
  EXPECT_EQ(server->Call("POST", "/api/v1/products", R"({"name":"Gum","price":1})", anna).status,
            201);

  // The owner is neither demoted nor removed.
  for (const char* method : {"PATCH", "DELETE"}) {
    const auto r =
        server->Call(method, "/api/v1/staff/" + owner_id,
                     std::string(method) == "PATCH" ? R"({"role":"cashier"})" : "", owner);
    // A conflict and not a 403: the owner may use these routes, but not on their own membership.
    EXPECT_EQ(r.status, 409) << method << ": " << r.body;
    EXPECT_EQ(Str(r.json, "error.message"), "The store must keep its owner");
  }

  // Removed: their token stops at once.
  EXPECT_EQ(server->Call("DELETE", "/api/v1/staff/" + anna_id, "", owner).status, 200);
  // 401 where a role too low gives 403: with the membership gone, the token itself is no longer
  // accepted.
  EXPECT_EQ(server->Call("GET", "/api/v1/products", "", anna).status, 401);
  EXPECT_EQ(server->Call("DELETE", "/api/v1/staff/" + anna_id, "", owner).status, 404);

  // Handed over: the manager owns the store, the founder manages it.
  EXPECT_EQ(server->Call("POST", "/api/v1/staff/" + max_id + "/make-owner", "", owner).status, 200);
  EXPECT_EQ(server->Call("PUT", "/api/v1/settings", R"({"tax_rate":5})", owner).status, 403);
  EXPECT_EQ(server->Call("PUT", "/api/v1/settings", R"({"tax_rate":5})", max).status, 200);
  const auto members = server->Call("GET", "/api/v1/staff", "", max);
  ASSERT_EQ(members.status, 200) << members.body;
  // The new owner comes first although the founder was in the store earlier, so the order follows
  // ownership and not the time of joining.
  EXPECT_EQ(Str(members.json, "data.0.user_id"), max_id);
  EXPECT_EQ(Str(members.json, "data.0.role"), "owner");
  EXPECT_EQ(Str(members.json, "data.1.role"), "manager");
}

TEST(StaffWithoutMail, InvitingAnswersUnavailable) {
  // A server of its own, started without the [mail] section the suite's server has.
  ApiServer api;
  const std::string owner = api.MerchantToken("nomail@example.com", "Quiet Shop");
  const auto r = api.Call("POST", "/api/v1/staff/invitations",
                          R"({"email":"x@example.com","role":"cashier"})", owner);
  EXPECT_EQ(r.status, 503) << r.body;
  // The refusal leaves no invitation behind whose link nobody received. The query covers every
  // store, so it relies on nothing else having invited in this database.
  EXPECT_TRUE(api.Database().Query("SELECT 1 FROM store_invitations", pg::Params{}).Size() == 0);
}

}  // namespace
