/*
 * Feeds JSON bodies to json::BindJSON and checks both the record it fills and the text of the
 * error it returns. A body is decoded into the record first and the record's rules run afterwards,
 * so a failure reads either as a decoding message or as "Key: ..." lines, one for each refused
 * member. The later tests call the parts directly: CheckRules on hand-made FieldViews, ParseRules,
 * IsOneLine and IsEmailAddress. Most error texts are compared whole, so their wording, member
 * spelling and order are part of what callers may rely on.
 */
#include <gtest/gtest.h>

#include "internal/core/ports/requests.hpp"
#include "pkg/json/binder.hpp"

namespace {

using ports::CreateOrderRequest;
using ports::RegisterRequest;
using ports::UpdateProductRequest;

// A record declared by a handler itself: its failure paths are the field names alone.
struct RefreshRequest {
  std::string refresh_token;
  // The rule is tied to its member by the JSON name, while failure texts spell the same member
  // RefreshToken.
  static constexpr record::Member kMembers[] = {{.name = "refresh_token", .rules = "required"}};
};
// Boost.Describe needs this in the struct's own namespace, and it sees only the members listed
// here, so a new member has to be added to the list as well.
BOOST_DESCRIBE_STRUCT(RefreshRequest, (), (refresh_token))

TEST(BindJSON, MatchesMembersExactlyThenWithoutCase) {
  // EMAIL and First_Name find email and first_name despite their case. An unknown member is
  // skipped, null leaves the text empty, and whatever follows the closing brace is not an error.
  RegisterRequest r;
  ASSERT_TRUE(json::BindJSON(
      R"({"EMAIL":"A@b.co","password":"12345678","First_Name":"Ada","unknown":1,"phone":null} trailing junk)",
      r));
  EXPECT_EQ(r.email, "A@b.co");
  EXPECT_EQ(r.first_name, "Ada");
  EXPECT_EQ(r.phone, "");

  // The last duplicate wins, even when an earlier one matched the name exactly and the later one
  // only without case. The first password, "x", is too short for the rules, yet the bind succeeds,
  // because the rules see only the values left at the end.
  RegisterRequest dup;
  ASSERT_TRUE(json::BindJSON(
      R"({"email":"a@b.co","password":"x","EMAIL":"c@d.co","password":"12345678"})", dup));
  EXPECT_EQ(dup.email, "c@d.co");
  EXPECT_EQ(dup.password, "12345678");
}

// A body with nothing but white space gives "EOF", one that breaks off inside a value gives
// "unexpected EOF". A value of the wrong kind at the top names the record type; inside the object
// it names the type and the JSON member.
TEST(BindJSON, DecodeFailures) {
  struct Case {
    const char* body;
    const char* want;  // nullptr: any message
  } cases[] = {
      {"", "EOF"},
      {"   \n", "EOF"},
      {"{", "unexpected EOF"},
      {"not json", nullptr},
      {"[1,2]", "json: cannot unmarshal array into value of type RegisterRequest"},
      {"\"text\"", "json: cannot unmarshal string into value of type RegisterRequest"},
      {R"({"email":5})",
       "json: cannot unmarshal number 5 into field RegisterRequest.email of type string"},
      // A NUL would be cut short or refused by the database: refused here, naming the field.
      {R"({"email":"a@b.co","first_name":"Ad\u0000a"})",
       "json: NUL character in field RegisterRequest.first_name"},
  };
  for (const auto& c : cases) {
    RegisterRequest r;
    auto res = json::BindJSON(c.body, r);
    // Ends the test on an unexpected success, since the error is read just below.
    ASSERT_FALSE(res) << c.body;
    if (c.want) {
      EXPECT_EQ(res.error().Text(), c.want) << c.body;
    }
  }
}

TEST(BindJSON, NumbersMustFitTheirMembers) {
  // An integer member takes plain integer text only: 1e3 is refused although its value is whole,
  // and 9223372036854775808 is one more than int64_t can hold. Nothing is converted between kinds,
  // so "7" is no number and "true" no boolean.
  const char* refused[] = {R"({"stock_quantity":1.5})",
                           R"({"stock_quantity":1e3})",
                           R"({"stock_quantity":9223372036854775808})",
                           R"({"stock_quantity":"7"})",
                           R"({"price":"1"})",
                           R"({"is_active":"true"})",
                           R"({"name":["x"]})"};
  for (const char* body : refused) {
    UpdateProductRequest r;
    EXPECT_FALSE(json::BindJSON(body, r)) << body;
  }
  // The largest int64_t must arrive exactly, which rules out a detour through double, as a double
  // cannot hold that value. A whole price of 10 becomes 1000 cents, and both null and absence
  // leave an optional member unset.
  UpdateProductRequest r;
  ASSERT_TRUE(
      json::BindJSON(R"({"stock_quantity":9223372036854775807,"price":10,"name":null})", r));
  EXPECT_EQ(r.stock_quantity, INT64_MAX);
  // FAIL returns from the test, so the dereference below is never reached with an unset price.
  if (!r.price.has_value())
    FAIL() << "price is unset";
  EXPECT_EQ(r.price->Cents(), 1000);
  EXPECT_FALSE(r.name.has_value());
  EXPECT_FALSE(r.is_active.has_value());
}

// Amounts pass two gates. Decoding refuses a third decimal place and anything from 10000000000000
// up; then the rules apply, so 9999999999999.99 decodes but breaks 'max'. Noise from binary
// fractions is rounded away (0.30000000000000004 gives 30 cents), while 19.999 is refused rather
// than rounded. The message prints the parsed number, not the client's text: 1e13 is reported as
// 10000000000000.
TEST(BindJSON, AmountsAreReadToTheCentOrRefusedNamingTheField) {
  using ports::CreateProductRequest;
  struct Case {
    // Raw JSON, pasted without quotes into the body below, so a row that wants to send a string
    // brings its own quotes.
    const char* price;
    std::optional<int64_t> cents;  // none: refused with error
    const char* error;
  } cases[] = {
      {"19.99", 1999, nullptr},
      {"25", 2500, nullptr},
      {"0.01", 1, nullptr},
      {"9999999999.99", 999999999999, nullptr},
      // The largest amount an amount holds, but not a price: the column keeps 10 digits.
      {"9999999999999.99", std::nullopt,
       "Key: 'CreateProductRequest.Price' Error:Field validation for 'Price' failed on the 'max' "
       "tag"},
      {"0.30000000000000004", 30, nullptr},  // 0.1 + 0.2 as a client's doubles give it
      {"19.999", std::nullopt,
       "json: cannot unmarshal number 19.999 into field CreateProductRequest.price: more than 2 "
       "decimal places"},
      {"0.001", std::nullopt,
       "json: cannot unmarshal number 0.001 into field CreateProductRequest.price: more than 2 "
       "decimal places"},
      {"1e13", std::nullopt,
       "json: cannot unmarshal number 10000000000000 into field CreateProductRequest.price: out "
       "of range"},
      {"10000000000000", std::nullopt,
       "json: cannot unmarshal number 10000000000000 into field CreateProductRequest.price: out "
       "of range"},
      {"18446744073709551615", std::nullopt,
       "json: cannot unmarshal number 18446744073709551615 into field "
       "CreateProductRequest.price: out of range"},
      {"\"1\"", std::nullopt,
       "json: cannot unmarshal string into field CreateProductRequest.price of type float64"},
      // The rules still see the amount.
      {"0", std::nullopt,
       "Key: 'CreateProductRequest.Price' Error:Field validation for 'Price' failed on the "
       "'required' tag"},
      {"-0.01", std::nullopt,
       "Key: 'CreateProductRequest.Price' Error:Field validation for 'Price' failed on the 'gt' "
       "tag"},
  };
  for (const auto& c : cases) {
    CreateProductRequest r;
    const auto res = json::BindJSON(
        std::string(R"({"name":"Mug","cost_price":1.5,"price":)") + c.price + "}", r);
    if (c.cents) {
      ASSERT_TRUE(res) << c.price << ": " << res.error().Text();
      EXPECT_EQ(r.price.Cents(), *c.cents) << c.price;
      // cost_price is the same 1.5 in each row, so it must come out as 150 cents whatever the
      // price beside it was.
      EXPECT_EQ(r.cost_price.Cents(), 150) << c.price;
    } else {
      ASSERT_FALSE(res) << c.price;
      EXPECT_EQ(res.error().Text(), c.error) << c.price;
    }
  }

  // Optional amounts: null or absent leaves them unset; order lines name their list.
  UpdateProductRequest update;
  ASSERT_TRUE(json::BindJSON(R"({"price":null,"cost_price":0.5})", update));
  EXPECT_FALSE(update.price.has_value());
  if (!update.cost_price.has_value())
    FAIL() << "cost_price is unset";
  EXPECT_EQ(update.cost_price->Cents(), 50);
  // Reuses the record bound above; only the error matters here.
  EXPECT_EQ(json::BindJSON(R"({"price":12.345})", update).error().Text(),
            "json: cannot unmarshal number 12.345 into field UpdateProductRequest.price: more than "
            "2 decimal places");
  // A decoding error inside a list names the list and the member but no index, unlike rule
  // failures, which give one, as in Items[1].Quantity.
  CreateOrderRequest order;
  EXPECT_EQ(
      json::BindJSON(
          R"({"customer_name":"Bo","items":[{"product_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","quantity":1,"unit_price":2,"discount":0.125}]})",
          order)
          .error()
          .Text(),
      "json: cannot unmarshal number 0.125 into field CreateOrderRequest.items.discount: more "
      "than 2 decimal places");
}

// A top-level null is not a decoding error. The record stays as it was, and the rules then find
// refresh_token empty.
TEST(BindJSON, TopLevelNullBindsNothingThenValidates) {
  RefreshRequest r;
  auto res = json::BindJSON("null", r);
  ASSERT_FALSE(res);
  EXPECT_EQ(
      res.error().Text(),
      "Key: 'RefreshToken' Error:Field validation for 'RefreshToken' failed on the 'required' tag");
}

// Failures are joined by a newline in member order, without one after the last. "user@localhost"
// fails because its domain has no dot, and "12345" because it is too short.
TEST(Validate, RegisterExampleGivesTwoLines) {
  RegisterRequest r;
  auto res = json::BindJSON(R"({"email":"user@localhost","password":"12345"})", r);
  ASSERT_FALSE(res);
  EXPECT_EQ(
      res.error().Text(),
      "Key: 'RegisterRequest.Email' Error:Field validation for 'Email' failed on the 'email' tag\n"
      "Key: 'RegisterRequest.Password' Error:Field validation for 'Password' failed on the 'min' "
      "tag");
  // Both members are empty and would break later rules too, but a member reports only its first
  // broken rule, here 'required'.
  RegisterRequest empty;
  EXPECT_EQ(json::BindJSON("{}", empty).error().Text(),
            "Key: 'RegisterRequest.Email' Error:Field validation for 'Email' failed on the "
            "'required' tag\n"
            "Key: 'RegisterRequest.Password' Error:Field validation for 'Password' failed on the "
            "'required' tag");
}

TEST(Validate, RulesBySizeKind) {
  // One value, the rules applied to it and the tag of the rule expected to fail; nullopt means
  // that the value passes.
  struct Case {
    json::FieldView view;
    json::Rules rules;
    std::optional<std::string> want;
  };
  const std::string eight =
      "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // 8 code points
  // The view's kind decides what the size rules compare: the value for a number, the element count
  // for a list, the length for a text.
  auto number = [](double n) {
    json::FieldView v(json::FieldView::Kind::kNumber);
    v.number = n;
    return v;
  };
  auto list = [](size_t n) {
    json::FieldView v(json::FieldView::Kind::kList);
    v.count = n;
    return v;
  };
  // Rules run in the order listed and stop at the first failure: "a" breaks both Min(2) and Max(0)
  // but reports "min". Zero counts as not given and fails 'required', while -1 gets past it and
  // fails 'gt'. An empty list does count as given, so it fails 'min' instead. An absent value
  // without Required skips its other rules and passes.
  const Case cases[] = {
      {json::FieldView(json::FieldView::Kind::kText, eight), {json::Min(8)}, std::nullopt},
      {json::FieldView(json::FieldView::Kind::kText, "abc"), {json::Len(3)}, std::nullopt},
      {json::FieldView(json::FieldView::Kind::kText, "abcd"), {json::Len(3)}, "len"},
      {json::FieldView(json::FieldView::Kind::kText, "a"),
       {json::Required(), json::Min(2), json::Max(0)},
       "min"},
      {json::FieldView(json::FieldView::Kind::kText, ""),
       {json::Required(), json::Min(2)},
       "required"},
      {number(0), {json::Required(), json::Gt(0)}, "required"},
      {number(-1), {json::Required(), json::Gt(0)}, "gt"},
      {number(0.01), {json::Gt(0)}, std::nullopt},
      {list(0), {json::Required(), json::Min(1)}, "min"},
      {json::FieldView(json::FieldView::Kind::kAbsent),
       {json::Required(), json::Min(1)},
       "required"},
      {json::FieldView(json::FieldView::Kind::kAbsent), {json::Min(1)}, std::nullopt},
      {json::FieldView(json::FieldView::Kind::kUuid, "00000000-0000-0000-0000-000000000000"),
       {json::Required()},
       "required"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::CheckRules(c.view, c.rules), c.want) << c.view.text;
}

// One-line texts refuse what would start a new line of a header, a mail or a log: C0 controls
// (tab, CR, LF, NUL...), DEL, C1 controls and the Unicode line and paragraph separators; any other
// character, accented letters and emoji included, passes.
TEST(Validate, OneLineTexts) {
  // The text is a std::string so that the row with a NUL keeps all three of its bytes. Some
  // literals below are split before "b" because b is a hex digit and would otherwise be read as
  // part of the \x escape.
  struct Case {
    std::string text;
    bool one_line;
  } cases[] = {
      {"Corner Shop", true},
      {"Caf\xC3\xA9 \xF0\x9F\x8D\xB5", true},  // Café and an emoji
      {"", true},
      {"a\nb", false},
      {"a\r", false},
      {"\tindented", false},
      {std::string("a\0b", 3), false},
      {"a\x1B[31m", false},
      {"a\x7F", false},
      {"a\xC2\x85"
       "b",
       false},  // U+0085
      {"a\xC2\xA0"
       "b",
       true},  // U+00A0, a no-break space
      {"a\xE2\x80\xA8"
       "b",
       false},  // U+2028
      {"a\xE2\x80\xA9"
       "b",
       false},  // U+2029
      {"a\xE2\x80\x94"
       "b",
       true},  // U+2014, a dash
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::IsOneLine(c.text), c.one_line) << c.text;
    const json::FieldView view(json::FieldView::Kind::kText, c.text);
    // The rule must agree with the plain function. These texts are far shorter than 255, so Max
    // passes and a refusal can only come from OneLine.
    EXPECT_EQ(json::CheckRules(view, {json::Max(255), json::OneLine()}),
              c.one_line ? std::nullopt : std::optional<std::string>("oneline"))
        << c.text;
  }
  // ParseRules keeps the written order, so the last rule is the one after the comma.
  EXPECT_EQ(json::ParseRules("max=20,oneline").rules.back().tag, json::Rule::Tag::kOneLine);
}

// A member the client may leave out is checked only when sent.
TEST(Validate, OptionalMembersAreCheckedWhenPresent) {
  ports::UpdateStockRequest absent;
  EXPECT_TRUE(json::BindJSON(R"({"adjustment":-4})", absent));
  // A quantity of 0 sent on purpose is accepted and kept; -1 is refused by 'min', which shows that
  // the rule does run once the member is present.
  ports::UpdateStockRequest zero;
  EXPECT_TRUE(json::BindJSON(R"({"quantity":0})", zero));
  EXPECT_EQ(zero.quantity, 0);
  ports::UpdateStockRequest negative;
  const auto refused = json::BindJSON(R"({"quantity":-1})", negative);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("'Quantity' failed on the 'min' tag"), std::string::npos)
      << refused.error().Text();
}

// Indexes count from zero, so the faulty second line is Items[1], and the sound first line adds
// nothing to the text. Both faults of the line are reported: quantity 0 counts as not given, and
// -1 is not above zero.
TEST(Validate, OrderLinesCarryTheirIndexInThePath) {
  CreateOrderRequest r;
  auto res = json::BindJSON(
      R"({"customer_name":"Bo","items":[{"product_id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","quantity":2,"unit_price":5},
         {"product_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","quantity":0,"unit_price":-1}]})",
      r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(),
            "Key: 'CreateOrderRequest.Items[1].Quantity' Error:Field validation for 'Quantity' "
            "failed on the "
            "'required' tag\n"
            "Key: 'CreateOrderRequest.Items[1].UnitPrice' Error:Field validation for 'UnitPrice' "
            "failed on the "
            "'gt' tag");
  if (!r.items.has_value())
    FAIL() << "items are unset";
  // The id was sent in capitals and is stored in lower case. The record keeps its decoded values
  // even though the rules refused it.
  EXPECT_EQ((*r.items)[0].product_id, "6f9619ff-8b86-d011-b42d-00c04fc964ff");

  CreateOrderRequest no_items;
  EXPECT_EQ(
      json::BindJSON(R"({"customer_name":"Bo","items":[]})", no_items).error().Text(),
      "Key: 'CreateOrderRequest.Items' Error:Field validation for 'Items' failed on the 'min' tag");
  // A malformed id stops the decoding, so its message stands alone ("nope" has 4 characters) and
  // the absent quantity and unit_price are not reported.
  CreateOrderRequest bad_id;
  EXPECT_EQ(json::BindJSON(R"({"customer_name":"Bo","items":[{"product_id":"nope"}]})", bad_id)
                .error()
                .Text(),
            "invalid UUID length: 4");
}

TEST(EmailRule, Addresses) {
  // Accepted on purpose: one dot after the domain, a quoted local part with a space, letters
  // outside ASCII, and digits in a label that is not the last.
  const char* good[] = {
      "a@b.co",        "first.last+tag@example.com", "x@sub.domain.org.", "\"quoted name\"@ex.com",
      "o'brien@ex.ie", "\xC3\xA9t\xC3\xA9@ex.fr",    "a@b-c.io",          "a@1.io"};
  // Refused: a domain without a dot, empty labels, a dot at either end of the local part or two in
  // a row, a digit in the last label, unquoted spaces, and an address wrapped in a display name.
  const char* bad[] = {"",          "plain",       "a@b",         "@b.co",
                       "a@.co",     "a..b@ex.com", ".a@ex.com",   "a.@ex.com",
                       "a@ex.c0",   "a@ex.1o",     "a b@ex.com",  " a@ex.com",
                       "a@ex..com", "a@ex.com..",  "Ann <a@b.co>"};
  for (const char* e : good)
    EXPECT_TRUE(json::IsEmailAddress(e)) << e;
  for (const char* e : bad)
    EXPECT_FALSE(json::IsEmailAddress(e)) << e;
}

}  // namespace
