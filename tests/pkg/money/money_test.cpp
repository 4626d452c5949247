#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>

#include "pkg/json/writer.hpp"
#include "pkg/money/money.hpp"

namespace {

using money::Excess;
using money::Money;
using money::Rate;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The failure a case expects, or none for success.
enum class Want { Ok, OutOfRange, TooPrecise, Invalid };

const errors::Error& ErrorOf(Want w) {
  switch (w) {
    case Want::OutOfRange:
      return money::ErrOutOfRange;
    case Want::TooPrecise:
      return money::ErrTooPrecise;
    default:
      return money::ErrInvalidText;
  }
}

// Checks a result against the expected cents or failure; label names the case.
void Expect(const Result<Money>& got, Want want, int64_t cents, const std::string& label) {
  if (want == Want::Ok) {
    ASSERT_TRUE(got) << label << ": " << got.error().Text();
    EXPECT_EQ(got->Cents(), cents) << label;
    return;
  }
  ASSERT_FALSE(got) << label << " gave " << got->Cents();
  EXPECT_TRUE(errors::Is(got.error(), ErrorOf(want))) << label << ": " << got.error().Text();
}

TEST(MoneyParse, DecimalTextExactly) {
  struct Case {
    const char* text;
    Excess excess;
    Want want;
    int64_t cents;
  } cases[] = {
      {"25.26", Excess::Refuse, Want::Ok, 2526},
      {"-3.5", Excess::Refuse, Want::Ok, -350},
      {"100", Excess::Refuse, Want::Ok, 10000},
      {"+7", Excess::Refuse, Want::Ok, 700},
      {"0", Excess::Refuse, Want::Ok, 0},
      {"-0.00", Excess::Refuse, Want::Ok, 0},
      {"007.10", Excess::Refuse, Want::Ok, 710},
      {"25.2600", Excess::Refuse, Want::Ok, 2526},  // zeros past the cents change nothing
      // More places than cents: refused, or rounded half away from zero on the third place.
      {"0.005", Excess::Refuse, Want::TooPrecise, 0},
      {"0.005", Excess::RoundHalfAwayFromZero, Want::Ok, 1},
      {"-0.005", Excess::RoundHalfAwayFromZero, Want::Ok, -1},
      {"0.0049999", Excess::RoundHalfAwayFromZero, Want::Ok, 0},
      {"-0.0049999", Excess::RoundHalfAwayFromZero, Want::Ok, 0},
      {"2.675", Excess::RoundHalfAwayFromZero, Want::Ok, 268},  // a double would make it 2.67
      {"1.0001", Excess::Refuse, Want::TooPrecise, 0},
      // Beyond 2^53 a double no longer holds every cent; the text is read digit by digit.
      {"1000000000000000", Excess::Refuse, Want::Ok, 100000000000000000},
      {"1000000000000000.01", Excess::Refuse, Want::Ok, 100000000000000001},
      {"92233720368547758.07", Excess::Refuse, Want::Ok, kMax},
      {"92233720368547758.08", Excess::Refuse, Want::OutOfRange, 0},
      {"-92233720368547758.08", Excess::Refuse, Want::Ok, kMin},
      {"-92233720368547758.09", Excess::Refuse, Want::OutOfRange, 0},
      {"92233720368547758.065", Excess::RoundHalfAwayFromZero, Want::Ok, kMax},
      {"92233720368547758.075", Excess::RoundHalfAwayFromZero, Want::OutOfRange, 0},
      {"-92233720368547758.075", Excess::RoundHalfAwayFromZero, Want::Ok, kMin},
      {"-92233720368547758.085", Excess::RoundHalfAwayFromZero, Want::OutOfRange, 0},
      {"99999999999999999999999", Excess::Refuse, Want::OutOfRange, 0},
      // Only plain decimals.
      {"", Excess::Refuse, Want::Invalid, 0},
      {"-", Excess::Refuse, Want::Invalid, 0},
      {".5", Excess::Refuse, Want::Invalid, 0},
      {"5.", Excess::Refuse, Want::Invalid, 0},
      {"1e3", Excess::Refuse, Want::Invalid, 0},
      {"--1", Excess::Refuse, Want::Invalid, 0},
      {"1.2.3", Excess::Refuse, Want::Invalid, 0},
      {" 1", Excess::Refuse, Want::Invalid, 0},
      {"NaN", Excess::Refuse, Want::Invalid, 0},
      {"Infinity", Excess::RoundHalfAwayFromZero, Want::Invalid, 0},
  };
  for (const auto& c : cases) {
    Expect(Money::Parse(c.text, c.excess), c.want, c.cents,
           std::string("\"") + c.text + "\"" + (c.excess == Excess::Refuse ? "" : " rounded"));
  }
}

TEST(MoneyText, ParameterAndJSONForms) {
  struct Case {
    int64_t cents;
    const char* sql;
    const char* json;
  } cases[] = {
      {2526, "25.26", "25.26"},
      {2520, "25.20", "25.2"},
      {10000, "100.00", "100"},
      {5, "0.05", "0.05"},
      {-5, "-0.05", "-0.05"},
      {-350, "-3.50", "-3.5"},
      {0, "0.00", "0"},
      {100000000000000001, "1000000000000000.01", "1000000000000000.01"},
      {kMax, "92233720368547758.07", "92233720368547758.07"},
      {kMin, "-92233720368547758.08", "-92233720368547758.08"},
  };
  for (const auto& c : cases) {
    const Money m = Money::FromCents(c.cents);
    EXPECT_EQ(m.SqlText(), c.sql) << c.cents;
    EXPECT_EQ(m.JSONText(), c.json) << c.cents;
    // Each form reads back as the same amount.
    EXPECT_EQ(Money::Parse(c.sql)->Cents(), c.cents) << c.sql;
    EXPECT_EQ(Money::Parse(c.json)->Cents(), c.cents) << c.json;
  }
}

// Answers printed amounts as doubles before; within the range a double holds exactly, an amount
// prints the very same text, so no client sees a change (25.2, 100, -0.05).
TEST(MoneyText, JSONFormIsWhatADoublePrinted) {
  std::mt19937_64 rng(7);
  std::vector<int64_t> cents;
  for (int64_t c = -20000; c <= 20000; ++c)
    cents.push_back(c);
  for (int i = 0; i < 20000; ++i)
    cents.push_back(static_cast<int64_t>(rng() % 1'000'000'000'000'000) - 500'000'000'000'000);
  for (const int64_t c : cents) {
    std::string printed;
    ASSERT_TRUE(json::AppendDouble(printed, static_cast<double>(c) / 100));
    ASSERT_EQ(Money::FromCents(c).JSONText(), printed) << c;
  }
}

TEST(MoneyJSON, NumbersAsClientsSendThem) {
  struct Case {
    double v;
    Want want;
    int64_t cents;
  } cases[] = {
      {19.99, Want::Ok, 1999},
      {-19.99, Want::Ok, -1999},
      {100, Want::Ok, 10000},
      {0.1, Want::Ok, 10},
      {-0.0, Want::Ok, 0},
      {9999999999999.99, Want::Ok, 999999999999999},
      {-9999999999999.99, Want::Ok, -999999999999999},
      // A third place someone wrote is refused, not guessed at.
      {19.999, Want::TooPrecise, 0},
      {12.345, Want::TooPrecise, 0},
      {0.005, Want::TooPrecise, 0},
      {-0.005, Want::TooPrecise, 0},
      {1.005, Want::TooPrecise, 0},  // the double lies just below 1.005; it still reads as typed
      {1e-7, Want::TooPrecise, 0},
      // Binary arithmetic noise nobody typed: the nearest cent.
      {0.1 + 0.2, Want::Ok, 30},
      {-0.1 - 0.2, Want::Ok, -30},
      {1.1 * 1.1, Want::Ok, 121},
      {19.99 * 3, Want::Ok, 5997},
      {0.7 + 0.1, Want::Ok, 80},  // 0.7999999999999999
      // From 10^13 on a double cannot tell cents apart.
      {1e13, Want::OutOfRange, 0},
      {-1e13, Want::OutOfRange, 0},
      {1e15, Want::OutOfRange, 0},
      {1e300, Want::OutOfRange, 0},
      {std::numeric_limits<double>::infinity(), Want::OutOfRange, 0},
      {std::numeric_limits<double>::quiet_NaN(), Want::OutOfRange, 0},
  };
  for (const auto& c : cases) {
    std::string label;
    json::AppendDouble(label, c.v);
    Expect(Money::FromJSONNumber(c.v), c.want, c.cents, label.empty() ? "NaN/Inf" : label);
  }
  struct Whole {
    int64_t units;
    Want want;
  } wholes[] = {{7, Want::Ok},
                {-7, Want::Ok},
                {9999999999999, Want::Ok},
                {-9999999999999, Want::Ok},
                {10000000000000, Want::OutOfRange},
                {-10000000000000, Want::OutOfRange},
                {kMax, Want::OutOfRange},
                {kMin, Want::OutOfRange}};
  for (const auto& w : wholes) {
    Expect(Money::FromJSONInteger(w.units), w.want, w.units * (w.want == Want::Ok ? 100 : 0),
           std::to_string(w.units));
  }
}

TEST(MoneyArithmetic, ExactSumsAndCheckedProducts) {
  // 0.1 + 0.2 is 0.3, which binary doubles never give.
  const auto sum = money::Add(*Money::Parse("0.1"), *Money::Parse("0.2"));
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->JSONText(), "0.3");
  std::string asDouble;
  json::AppendDouble(asDouble, 0.1 + 0.2);
  EXPECT_NE(asDouble, "0.3");

  const auto cents = Money::FromCents;
  struct Case {
    const char* what;
    Result<Money> got;
    Want want;
    int64_t cents;
  } cases[] = {
      {"max + 0", money::Add(cents(kMax), cents(0)), Want::Ok, kMax},
      {"max + 1", money::Add(cents(kMax), cents(1)), Want::OutOfRange, 0},
      {"min + -1", money::Add(cents(kMin), cents(-1)), Want::OutOfRange, 0},
      {"min - 1", money::Sub(cents(kMin), cents(1)), Want::OutOfRange, 0},
      {"0 - min", money::Sub(cents(0), cents(kMin)), Want::OutOfRange, 0},
      {"5 - 7.5", money::Sub(cents(500), cents(750)), Want::Ok, -250},
      {"19.99 x 1000000", money::Times(cents(1999), 1000000), Want::Ok, 1999000000},
      {"1e15 x 92", money::Times(cents(100000000000000000), 92), Want::Ok, 9200000000000000000},
      {"1e15 x 93", money::Times(cents(100000000000000000), 93), Want::OutOfRange, 0},
      {"0.01 x max", money::Times(cents(1), kMax), Want::Ok, kMax},
      {"0.02 x max", money::Times(cents(2), kMax), Want::OutOfRange, 0},
      {"0.01 x min", money::Times(cents(1), kMin), Want::Ok, kMin},
      {"-0.01 x min", money::Times(cents(-1), kMin), Want::OutOfRange, 0},
      {"0 x max", money::Times(cents(0), kMax), Want::Ok, 0},
      {"-3.5 x 3", money::Times(cents(-350), 3), Want::Ok, -1050},
  };
  for (const auto& c : cases)
    Expect(c.got, c.want, c.cents, c.what);
}

TEST(MoneyRate, ReadExactlyAsWritten) {
  struct Case {
    const char* text;
    Want want;
    int64_t digits;
    int scale;
  } cases[] = {
      {"16", Want::Ok, 16, 0},
      {"8.25", Want::Ok, 825, 2},
      {"7.500", Want::Ok, 75, 1},
      {"-1.5", Want::Ok, -15, 1},
      {"0.000000000000000001", Want::Ok, 1, 18},
      {"0.0000000000000000001", Want::TooPrecise, 0, 0},
      {"9223372036854775807", Want::Ok, kMax, 0},
      {"9223372036854775808", Want::OutOfRange, 0, 0},
      {"1e2", Want::Invalid, 0, 0},
  };
  for (const auto& c : cases) {
    const auto r = Rate::Parse(c.text);
    if (c.want != Want::Ok) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(errors::Is(r.error(), ErrorOf(c.want))) << c.text << ": " << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
    EXPECT_EQ(r->Digits(), c.digits) << c.text;
    EXPECT_EQ(r->Scale(), c.scale) << c.text;
  }
  EXPECT_EQ(Rate::FromDouble(7.5)->Digits(), 75);
  EXPECT_EQ(Rate::FromDouble(33.333333333333336)->Scale(), 15);
  EXPECT_TRUE(errors::Is(Rate::FromDouble(1e30).error(), money::ErrOutOfRange));
  EXPECT_TRUE(errors::Is(Rate::FromDouble(1e-20).error(), money::ErrTooPrecise));
  EXPECT_TRUE(errors::Is(Rate::FromDouble(std::nan("")).error(), money::ErrOutOfRange));
}

TEST(MoneyRate, PercentRoundsHalfAwayFromZeroOnce) {
  struct Case {
    int64_t cents;
    const char* percent;
    Want want;
    int64_t result;
  } cases[] = {
      {2350, "7.5", Want::Ok, 176},   // 1.7625
      {5997, "8.25", Want::Ok, 495},  // 4.947525
      {1, "50", Want::Ok, 1},         // half a cent: away from zero
      {-1, "50", Want::Ok, -1},
      {25, "10", Want::Ok, 3},  // 2.5 cents: 3, where half-to-even would give 2
      {-25, "10", Want::Ok, -3},
      {15, "10", Want::Ok, 2},
      {1, "49.9999", Want::Ok, 0},
      {-1, "49.9999", Want::Ok, 0},
      // 0.4999 cents: rounded once it is 0; rounded first to a tenth of a cent (0.5), then to
      // the cent, it would be 1.
      {4999, "0.01", Want::Ok, 0},
      {333, "33.333333333333333", Want::Ok, 111},
      {2350, "0", Want::Ok, 0},
      {1000, "0.000000000000000001", Want::Ok, 0},
      {2350, "-10", Want::Ok, -235},
      {kMax, "100", Want::Ok, kMax},
      {kMin, "100", Want::Ok, kMin},
      {kMax, "-100", Want::Ok, -kMax},
      {kMax, "200", Want::OutOfRange, 0},
      {kMin, "-100", Want::OutOfRange, 0},
      {kMax, "9223372036854775807", Want::OutOfRange, 0},
  };
  for (const auto& c : cases) {
    const auto rate = Rate::Parse(c.percent);
    ASSERT_TRUE(rate) << c.percent;
    Expect(money::Percent(Money::FromCents(c.cents), *rate), c.want, c.result,
           std::to_string(c.cents) + " x " + c.percent + "%");
  }
}

}  // namespace
