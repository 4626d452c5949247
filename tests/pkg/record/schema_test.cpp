/*
 * Checks the API schemas built from struct descriptions in two directions: the answer form, which
 * must agree with what the JSON writer puts out, and the request form, which turns validation
 * rules into schema keywords. Each test fills its own set of schemas and reads the result from its
 * components. A type given a name is stored there and referred to by $ref, while an unnamed one,
 * such as the element type of lines, is written out in place. Expected values are parsed before
 * comparing, so key order and spacing in the literals don't matter.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "pkg/record/schema.hpp"

namespace {

namespace bj = boost::json;

struct Part {
  std::string label;
  money::Money cost;
};
BOOST_DESCRIBE_STRUCT(Part, (), (label, cost))

struct Shown {
  std::string id, secret, doc;
  int64_t count = 0;
  // Two members of one type that differ in a single flag: parent has kOmitEmpty and note doesn't,
  // so any difference between their schemas comes from that flag.
  std::optional<std::string> parent, note;
  std::optional<std::vector<std::string>> tags;
  timeutil::Time created_at{};
  Part part;
  std::vector<Part> parts;
  static constexpr record::Member kMembers[] = {
      {"secret", record::kHidden},
      {"doc", record::kRawJSON},
      {"parent", record::kOmitEmpty},
      {"parts", record::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(Shown, (),
                      (id, secret, doc, count, parent, note, tags, created_at, part, parts))

bj::value Json(std::string_view text) {
  // parse throws on malformed text, so a slip in an expected literal fails the test rather than
  // comparing as something else.
  return bj::parse(text);
}

TEST(RecordSchema, TheAnswerFormIsWhatToJSONWrites) {
  record::Schemas s;
  // Part has a name of its own, so Shown points to it by $ref, both directly and as the element of
  // parts.
  s.Name<Part>("Part").Name<Shown>("Shown");
  const bj::object& shown = s.Components().at("Shown").as_object();
  const bj::object& p = shown.at("properties").as_object();
  EXPECT_FALSE(p.contains("secret"));  // never written
  EXPECT_EQ(p.at("doc"), Json("{}"));  // any JSON document
  EXPECT_EQ(p.at("count"), Json(R"({"type":"integer","format":"int64"})"));
  // An optional left out while empty is never null; one always written may be.
  EXPECT_EQ(p.at("parent"), Json(R"({"type":"string"})"));
  EXPECT_EQ(p.at("note"), Json(R"({"type":["string","null"]})"));
  EXPECT_EQ(p.at("tags"), Json(R"({"type":["array","null"],"items":{"type":"string"}})"));
  EXPECT_EQ(p.at("created_at"), Json(R"({"type":"string","format":"date-time"})"));
  EXPECT_EQ(p.at("part"), Json(R"({"$ref":"#/components/schemas/Part"})"));
  EXPECT_EQ(p.at("parts"),
            Json(R"({"type":"array","items":{"$ref":"#/components/schemas/Part"}})"));
  // Required here means that the key is written each time, not that it has a value: note is listed
  // although it may be null. parent and parts can be left out, and secret is never there.
  EXPECT_EQ(shown.at("required"),
            Json(R"(["id","doc","count","note","tags","created_at","part"])"));
  EXPECT_EQ(s.Components().at("Part").at("properties").at("cost").at("type"), "number");
}

struct Line {
  std::string product_id;
  int64_t quantity = 0;
  // Flags and rules add up in one schema: for product_id, kUUID gives the format and required
  // gives minLength 1, as an empty string would count as missing.
  static constexpr record::Member kMembers[] = {
      {.name = "product_id", .flags = record::kUUID, .rules = "required"},
      {.name = "quantity", .rules = "required,gt=0,max=1000000"},
  };
};
BOOST_DESCRIBE_STRUCT(Line, (), (product_id, quantity))

struct Asked {
  std::string name, email, code;
  money::Money price;
  double rate = 0;
  // An optional admits null in its type whatever its rules say: lines is required, and its type
  // still lists null.
  std::optional<int64_t> stock;
  std::optional<std::vector<Line>> lines;
  static constexpr record::Member kMembers[] = {
      {.name = "name", .rules = "required,min=2,max=255"},
      {.name = "email", .rules = "required,email"},
      {.name = "code", .rules = "len=3,iso4217"},
      {.name = "price", .rules = "required,gt=0,max=9999999999.99"},
      {.name = "rate", .rules = "min=0,max=100"},
      {.name = "stock", .rules = "min=0"},
      {.name = "lines", .rules = "required,min=1,max=100,dive"},
  };
};
BOOST_DESCRIBE_STRUCT(Asked, (), (name, email, code, price, rate, stock, lines))

TEST(RecordSchema, TheRequestFormCarriesTheRules) {
  record::Schemas s;
  // Request returns just the reference; the schema itself is stored among the components under the
  // given name.
  const bj::value asked = s.Request<Asked>("Asked");
  EXPECT_EQ(asked, Json(R"({"$ref":"#/components/schemas/Asked"})"));
  const bj::object& schema = s.Components().at("Asked").as_object();
  EXPECT_EQ(schema.at("required"), Json(R"(["name","email","price","lines"])"));
  // One rule word maps to different keywords by member type: min=2 on name gives minLength, min=0
  // on rate gives minimum, and min=1 on lines gives minItems. len=3 sets both length limits at
  // once. dive carries the rules of the element type into items.
  const struct {
    const char* member;
    const char* schema;
  } cases[] = {
      {"name", R"({"type":"string","minLength":2,"maxLength":255})"},
      {"email", R"({"type":"string","minLength":1,"format":"email"})"},
      {"code", R"({"type":"string","minLength":3,"maxLength":3,
                  "description":"A currency code of ISO 4217, such as \"EUR\"."})"},
      {"rate", R"({"type":"number","minimum":0,"maximum":100})"},
      {"stock", R"({"type":["integer","null"],"format":"int64","minimum":0})"},
      {"lines", R"({"type":["array","null"],"minItems":1,"maxItems":100,
                   "items":{"type":"object","properties":{
                     "product_id":{"type":"string","minLength":1,"format":"uuid"},
                     "quantity":{"type":"integer","format":"int64","exclusiveMinimum":0,
                                 "maximum":1000000}},
                   "required":["product_id","quantity"]}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(schema.at("properties").at(c.member), Json(c.schema))
        << c.member << ": " << bj::serialize(schema.at("properties").at(c.member));
  }
  // price stands apart from the table because its maximum is a fractional double, which is
  // compared here with a small tolerance instead of exactly.
  const bj::object& price = schema.at("properties").at("price").as_object();
  EXPECT_EQ(price.at("exclusiveMinimum"), bj::value(0));
  EXPECT_DOUBLE_EQ(price.at("maximum").as_double(), 9999999999.99);
}

}  // namespace
