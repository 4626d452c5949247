/*
 * Pins the exact text that json::Writer and the append helpers produce for numbers, nested values,
 * amounts and strings. Calls chain on one Writer, which places the commas itself, and Text()
 * returns what was built.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "pkg/json/writer.hpp"

namespace {

TEST(JsonNumbers, ShortestRoundTripText) {
  // Plain digits are used from 0.000001 up to 1e20; 1e-7 and 1e21 switch to an exponent.
  struct Case {
    double v;
    const char* want;
  } cases[] = {{12.5, "12.5"},         {100, "100"},
               {0.1, "0.1"},           {0, "0"},
               {-3.25, "-3.25"},       {1e-7, "1e-7"},
               {1e21, "1e+21"},        {1e20, "100000000000000000000"},
               {0.000001, "0.000001"}, {123456789.125, "123456789.125"},
               {1.5e-10, "1.5e-10"},   {-2e-7, "-2e-7"},
               {1e100, "1e+100"}};
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(json::AppendDouble(out, c.v));
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  // JSON has no form for these, so the call reports false and leaves the output untouched.
  EXPECT_FALSE(json::AppendDouble(out, std::nan("")));
  EXPECT_FALSE(json::AppendDouble(out, INFINITY));
  EXPECT_EQ(out, "");
}

TEST(JsonWriter, CommasNestingAndSortedMaps) {
  json::Writer w;
  w.BeginObject().Key("b").Int(1).Key("a").BeginArray().String("x").Null().Bool(false).EndArray();
  w.Key("m");
  // Keys of a parsed value are sorted at both levels, while keys written by hand (b, a, m) keep
  // their call order.
  ASSERT_TRUE(json::WriteValue(w, boost::json::parse(R"({"z":1,"a":{"y":2,"b":[3]}})")));
  w.EndObject();
  EXPECT_EQ(w.Text(), R"({"b":1,"a":["x",null,false],"m":{"a":{"b":[3],"y":2},"z":1}})");
}

TEST(JsonWriter, AmountsAreNumbersWithTheirCents) {
  json::Writer w;
  w.BeginArray()
      .Amount(money::Money::FromCents(2526))
      .Amount(money::Money::FromCents(2520))
      .Amount(money::Money::FromCents(10000))
      .Amount(money::Money::FromCents(-5))
      .Amount(money::Money::FromCents(100000000000000001))
      .EndArray();
  EXPECT_EQ(w.Text(), "[25.26,25.2,100,-0.05,1000000000000000.01]");
  EXPECT_FALSE(w.Failed());
}

TEST(JsonWriter, ControlCharactersAreEscaped) {
  std::string out;
  json::AppendString(out, std::string("\x01\t\b\f\r", 5));
  EXPECT_EQ(out, R"("\u0001\t\b\f\r")");
}

}  // namespace
