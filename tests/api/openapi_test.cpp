// The API document: served without a token, naming exactly the routes the router has, each
// described, and whole (every reference leads somewhere). That the answers keep to it is checked
// over every recorded answer of the API tests (answers_match_document.py).
#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "tests/support/api.hpp"

namespace {

using namespace testing_support;

using Route = std::pair<std::string, std::string>;  // method, document path

// The routes a development server lists as it registers them:
// "[ROUTER-debug] GET     /api/v1/products/:id --> GetProduct (4 handlers)".
std::set<Route> RouterRoutes(const std::string& output) {
  // Captures the method and the path and stops at the arrow, so handler names never enter the
  // comparison.
  static const std::regex kLine(R"(\[ROUTER-debug\] (\S+)\s+(\S+)\s+-->)");
  // Turns the router's spelling of a parameter into the document's: /api/v1/products/:id becomes
  // /api/v1/products/{id}. A catch-all written with * is rewritten the same way.
  static const std::regex kParam(R"([:*]([A-Za-z_]+))");
  std::set<Route> out;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    // Searches within the line rather than matching all of it, so text before the tag does no harm
    // and lines of other output are skipped.
    if (std::regex_search(line, m, kLine))
      out.emplace(m[1].str(), std::regex_replace(m[2].str(), kParam, "{$1}"));
  }
  return out;
}

// Walks the whole tree depth first and descends into the member even after taking a $ref. Scalars
// end the recursion, and the set keeps a reference used in many places once.
void CollectRefs(const boost::json::value& v, std::set<std::string>& refs) {
  if (v.is_object()) {
    for (const auto& [key, member] : v.as_object()) {
      if (key == "$ref" && member.is_string())
        refs.emplace(member.as_string());
      CollectRefs(member, refs);
    }
  } else if (v.is_array()) {
    for (const auto& e : v.as_array())
      CollectRefs(e, refs);
  }
}

// Follows a reference within the document from its root: "#/components/schemas/User" loses its
// first two characters and is walked as components, schemas, User. A step that is missing, or that
// would enter something other than an object, gives nullptr. The pointer leads into doc, so doc
// must outlive it. The text must be at least two characters long, or substr throws.
const boost::json::value* Resolve(const boost::json::value& doc, const std::string& ref) {
  const boost::json::value* node = &doc;
  std::istringstream parts(ref.substr(2));
  for (std::string part; std::getline(parts, part, '/');) {
    if (!node->is_object() || !node->as_object().contains(part))
      return nullptr;
    node = &node->as_object().at(part);
  }
  return node;
}

// The tests only read from the one server, so they share it and may run in any order.
class OpenApiTest : public ::testing::Test {
 protected:
  // A development server lists its routes on standard output.
  static void SetUpTestSuite() { api = new ApiServer("[app]\nenv = development\n"); }
  static void TearDownTestSuite() {
    delete api;
    api = nullptr;
  }
  static ApiServer* api;
};
ApiServer* OpenApiTest::api = nullptr;

TEST_F(OpenApiTest, TheDocumentNamesEveryRouteOfTheRouterAndNoOther) {
  const auto r = api->Call("GET", "/api/v1/openapi.json");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(r.json.is_object()) << r.body.substr(0, 200);
  EXPECT_EQ(Str(r.json, "openapi"), "3.1.0");

  std::set<Route> documented;
  for (const auto& [path, item] : r.json.at("paths").as_object()) {
    // Each key of a path item is taken for a method, so a member shared by the whole path, such as
    // "parameters", would show up below as a route that is not routed.
    for (const auto& [method, op] : item.as_object()) {
      std::string upper(method);
      // The document writes methods in lower case and the router in capitals; the pairs compare
      // equal only after this.
      for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      documented.emplace(upper, std::string(path));
    }
  }
  const std::set<Route> routed = RouterRoutes(api->Process().Stdout());
  // Without this, a changed format of the log lines would leave the set empty and the first loop
  // below would pass without checking a single route.
  ASSERT_GT(routed.size(), 40u) << "the router's lines were not found in the output";
  for (const Route& route : routed)
    EXPECT_TRUE(documented.contains(route)) << route.first << " " << route.second << " missing";
  for (const Route& route : documented)
    EXPECT_TRUE(routed.contains(route)) << route.first << " " << route.second << " not routed";
}

TEST_F(OpenApiTest, EveryOperationIsDescribedAndEveryReferenceLeadsSomewhere) {
  const auto r = api->Call("GET", "/api/v1/openapi.json");
  ASSERT_EQ(r.status, 200);
  // Gathers the operation ids over all paths, because they must be unique in the whole document
  // and not just within one path.
  std::set<std::string> ids;
  for (const auto& [path, item] : r.json.at("paths").as_object()) {
    for (const auto& [method, op] : item.as_object()) {
      const std::string where = std::string(method) + " " + std::string(path);
      EXPECT_FALSE(Str(op, "summary").empty()) << where;
      EXPECT_TRUE(ids.insert(Str(op, "operationId")).second) << where << ": id taken";
      const auto& answers = op.at("responses").as_object();
      EXPECT_TRUE(std::any_of(answers.begin(), answers.end(),
                              [](const auto& a) { return a.key().starts_with("2"); }))
          << where << ": no success answer";
      // Each {name} of the path is a declared path parameter.
      std::set<std::string> params;
      // The list must be present even for a path without parameters, since at() throws on a
      // missing key.
      for (const auto& p : op.at("parameters").as_array()) {
        if (Str(p, "in") == "path")
          params.insert(Str(p, "name"));
      }
      static const std::regex kName(R"(\{([A-Za-z_]+)\})");
      // A named copy is needed here: the regex iterator keeps iterators into the string, and a
      // temporary would be gone by the first step.
      const std::string text(path);
      for (std::sregex_iterator it(text.begin(), text.end(), kName), end; it != end; ++it)
        EXPECT_TRUE(params.contains((*it)[1].str())) << where << ": " << (*it)[1].str();
    }
  }
  std::set<std::string> refs;
  CollectRefs(r.json, refs);
  // Guards the loop below, which would pass without a check if no references were collected.
  EXPECT_GT(refs.size(), 10u);
  for (const std::string& ref : refs)
    EXPECT_NE(Resolve(r.json, ref), nullptr) << ref << " leads nowhere";
}

TEST_F(OpenApiTest, RequestLimitsComeFromTheRecordsRules) {
  const auto r = api->Call("GET", "/api/v1/openapi.json");
  ASSERT_EQ(r.status, 200);
  const auto& product = At(r.json, "components.schemas.CreateProductRequest");
  ASSERT_TRUE(product.is_object()) << "no CreateProductRequest schema";
  // Boost.JSON does not count an integer equal to a double, so these checks also require the
  // limits to be written as whole numbers.
  EXPECT_EQ(At(product, "properties.name.maxLength"), boost::json::value(255));
  EXPECT_EQ(At(product, "properties.price.exclusiveMinimum"), boost::json::value(0));
  EXPECT_EQ(At(product, "properties.description.maxLength"), boost::json::value(10000));
  const auto& required = At(product, "required").as_array();
  EXPECT_NE(std::find(required.begin(), required.end(), boost::json::value("price")),
            required.end());
  const auto& order = At(r.json, "components.schemas.CreateOrderRequest");
  EXPECT_EQ(At(order, "properties.items.minItems"), boost::json::value(1));
  EXPECT_EQ(At(order, "properties.items.maxItems"), boost::json::value(100));
  // The nested braces make an object with the one member $ref, not an array, because the inner
  // list is a string key with its value.
  EXPECT_EQ(At(order, "properties.items.items"),
            boost::json::value({{"$ref", "#/components/schemas/CreateOrderItem"}}));
  // The record answers show: a hidden member is not there, the order's lines are.
  const auto& user = At(r.json, "components.schemas.User.properties");
  EXPECT_TRUE(At(user, "email").is_object());
  EXPECT_TRUE(At(user, "password_hash").is_null());
  EXPECT_TRUE(At(r.json, "components.schemas.Order.properties.order_items").is_object());
  // Routes behind the token say so; sign-up does not need one.
  EXPECT_EQ(At(r.json, "paths./api/v1/products.get.security").as_array().size(), 1u);
  // In OpenAPI an empty security list on an operation lifts any requirement set for the whole
  // document, so it must be there and empty.
  EXPECT_TRUE(At(r.json, "paths./api/v1/auth/signup.post.security").as_array().empty());
}

}  // namespace
