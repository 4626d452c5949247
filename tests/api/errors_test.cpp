// How failures reach the caller: a kind-based status and code, the service's own words only,
// and a request id that ties an answer to its log lines.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <vector>

#include "tests/support/api.hpp"

namespace {

using testing_support::ApiServer;
using testing_support::At;
using testing_support::Str;

class ErrorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new ApiServer();
    token = server->MerchantToken("errors@example.com", "Errors Shop");
  }
  static void TearDownTestSuite() { delete server; }

  static std::string RequestID(const ApiServer::Reply& r) {
    std::smatch m;
    static const std::regex kHeader("\r\nX-Request-ID: ([^\r]*)\r\n", std::regex::icase);
    return std::regex_search(r.head, m, kHeader) ? m[1].str() : "";
  }

  static inline ApiServer* server = nullptr;
  static inline std::string token;
};

TEST_F(ErrorsTest, EveryAnswerCarriesARequestID) {
  const std::regex generated("[0-9a-f]{32}");
  for (const auto& [method, path, token] :
       {std::tuple{"GET", "/health", std::string()}, std::tuple{"GET", "/nowhere", std::string()},
        std::tuple{"GET", "/api/v1/profile", std::string()},
        std::tuple{"GET", "/api/v1/products", token}}) {
    const auto r = server->Call(method, path, "", token);
    EXPECT_TRUE(std::regex_match(RequestID(r), generated)) << path << "\n" << r.head;
  }
  EXPECT_NE(RequestID(server->Call("GET", "/health")), RequestID(server->Call("GET", "/health")));

  // A caller's id of 1-64 visible characters is kept; anything else is replaced.
  struct Case {
    std::string given;
    bool kept;
  } cases[] = {{"trace-7f3a", true},          {std::string(64, 'a'), true}, {"a", true},
               {std::string(65, 'a'), false}, {"two words", false},         {"tab\there", false}};
  for (const auto& c : cases) {
    const auto r = server->Call("GET", "/health", "", "", {{"X-Request-ID", c.given}});
    const std::string id = RequestID(r);
    if (c.kept) {
      EXPECT_EQ(id, c.given);
    } else {
      EXPECT_TRUE(std::regex_match(id, generated)) << c.given << " -> " << id;
    }
  }

  // The id follows the request into every log line it writes.
  const auto created = server->Call("POST", "/api/v1/products", R"({"name":"Traced","price":2})",
                                    token, {{"X-Request-ID", "trace-create-1"}});
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_TRUE(server->Process().WaitForStdout(
      R"("message":"Product created successfully: Traced","request_id":"trace-create-1")"));
  // The request's own line (method, path, status, time) carries it too.
  EXPECT_TRUE(server->Process().WaitForStdout(R"("request_id":"trace-create-1")"));
  EXPECT_TRUE(std::regex_search(
      server->Process().Stdout(),
      std::regex(R"re(POST /api/v1/products 201 [^"]*","request_id":"trace-create-1")re")))
      << server->Process().Stdout();
}

TEST_F(ErrorsTest, ValuesThatDoNotFitAreRefusedInTheServicesWords) {
  const auto created =
      server->Call("POST", "/api/v1/products", R"({"name":"Fit","price":2})", token);
  const std::string id = Str(created.json, "data.id");
  // Every text a request carries has a rule sized to its column: a value too long is refused
  // naming the field before the database sees it (whose own words, mapped in pkg/pg, would
  // say only "a value is too long for its field").
  const auto r = server->Call("PUT", "/api/v1/products/" + id,
                              R"({"sku":")" + std::string(101, 's') + "\"}", token);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Str(r.json, "error.code"), "invalid_argument");
  EXPECT_EQ(Str(r.json, "error.details"),
            "Key: 'UpdateProductRequest.SKU' Error:Field validation for 'SKU' failed on the 'max' "
            "tag");
  EXPECT_EQ(r.body.find("SQLSTATE"), std::string::npos) << r.body;

  // Where a rule knows the column's width, the answer names the field.
  const auto phone =
      server->Call("PUT", "/api/v1/profile", R"({"phone":")" + std::string(21, '5') + "\"}", token);
  EXPECT_EQ(phone.status, 400) << phone.body;
  EXPECT_EQ(Str(phone.json, "error.details"),
            "Key: 'UpdateProfileRequest.Phone' Error:Field validation for 'Phone' failed on the "
            "'max' tag");
}

// One-line texts (names, SKU, phones...) refuse line breaks and other control characters, and
// the store's description has the cap of every long text; each refusal names the field as the
// other binding refusals do.
TEST_F(ErrorsTest, OneLineTextsAndTheStoreDescriptionAreHeldToTheirRules) {
  const std::string fresh =
      server->SignUpAndLogin("one-line@example.com").at("access_token").as_string().c_str();
  struct Case {
    std::string method, path, body, token, details;
  } cases[] = {
      {"POST", "/api/v1/products", R"({"name":"Tea\nCakes","price":2})", token,
       "Key: 'CreateProductRequest.Name' Error:Field validation for 'Name' failed on the 'oneline' "
       "tag"},
      {"POST", "/api/v1/products", R"({"name":"Tea","sku":"T\r1","price":2})", token,
       "Key: 'CreateProductRequest.SKU' Error:Field validation for 'SKU' failed on the 'oneline' "
       "tag"},
      {"POST", "/api/v1/products", R"({"name":"Tea","category":"a\tb","price":2})", token,
       "Key: 'CreateProductRequest.Category' Error:Field validation for 'Category' failed on the "
       "'oneline' tag"},
      {"PUT", "/api/v1/profile", R"({"first_name":"Ada\r\nBcc: x"})", token,
       "Key: 'UpdateProfileRequest.FirstName' Error:Field validation for 'FirstName' failed on "
       "the 'oneline' tag"},
      {"POST", "/api/v1/orders",
       R"({"customer_name":"Zo\u2028e","items":[{"product_id":"00000000-0000-4000-8000-000000000001","quantity":1,"unit_price":1}]})",
       token,
       "Key: 'CreateOrderRequest.CustomerName' Error:Field validation for 'CustomerName' failed "
       "on the 'oneline' tag"},
      {"POST", "/api/v1/setup/store", R"({"name":"Shop\nTwo","currency":"EUR"})", fresh,
       "Key: 'SetupStoreRequest.Name' Error:Field validation for 'Name' failed on the 'oneline' "
       "tag"},
      {"POST", "/api/v1/setup/store",
       R"({"name":"Shop","currency":"EUR","description":")" + std::string(10001, 'd') + "\"}",
       fresh,
       "Key: 'SetupStoreRequest.Description' Error:Field validation for 'Description' failed on "
       "the 'max' tag"},
  };
  for (const auto& c : cases) {
    const auto r = server->Call(c.method, c.path, c.body, c.token);
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 80) << ": " << r.body;
    EXPECT_EQ(Str(r.json, "error.details"), c.details) << c.body.substr(0, 80);
  }
  // Within the rules: a long description, and names in any script.
  const auto ok = server->Call(
      "POST", "/api/v1/setup/store",
      R"({"name":"Café 茶","currency":"EUR","description":")" + std::string(10000, 'd') + "\"}",
      fresh);
  EXPECT_EQ(ok.status, 201) << ok.body.substr(0, 200);
}

TEST_F(ErrorsTest, ConcurrentSignUpsOfOneAddressLoseWith409) {
  std::vector<std::future<ApiServer::Reply>> calls;
  calls.reserve(8);
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [] {
      return server->Call("POST", "/api/v1/auth/signup",
                          R"({"email":"race@example.com","password":"password123"})");
    }));
  }
  int created = 0;
  for (auto& call : calls) {
    const auto r = call.get();
    if (r.status == 201) {
      ++created;
      continue;
    }
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(Str(r.json, "error.message"), "Email already exists") << r.body;
    EXPECT_EQ(Str(r.json, "error.code"), "already_exists") << r.body;
  }
  EXPECT_EQ(created, 1);
}

}  // namespace
