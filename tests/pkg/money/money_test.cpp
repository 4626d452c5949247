/*
 * These tests fix how amounts are read, printed and calculated as whole cents in an int64_t, with
 * no binary fraction in the result. Most are tables whose rows name an input, the expected outcome
 * and the expected cents, and Expect turns a row into checks, using ErrorOf to find the error a
 * failure must match. Text goes through Money::Parse, JSON numbers through FromJSONNumber or
 * FromJSONInteger, and a Rate is parsed before Percent applies it to an amount. Many rows sit
 * exactly on a limit and one step past it, so a change in rounding or range checks shows up there.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>

#include "pkg/json/writer.hpp"
#include "pkg/money/currency.hpp"
#include "pkg/money/money.hpp"

namespace {

using money::Excess;
using money::Money;
using money::Rate;

// Read as cents, these ends are 92233720368547758.07 and -92233720368547758.08. The negative side
// reaches one cent further, which is why many rows below come in pairs that differ only by sign.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The failure a case expects, or none for success.
enum class Want : uint8_t { kOk, kOutOfRange, kTooPrecise, kInvalid };

// Meant for failures only: kOk would fall into the default and give the invalid-text error, so
// callers deal with success before they ask.
const errors::Error& ErrorOf(Want w) {
  switch (w) {
    case Want::kOutOfRange:
      return money::kErrOutOfRange;
    case Want::kTooPrecise:
      return money::kErrTooPrecise;
    default:
      return money::kErrInvalidText;
  }
}

// Checks a result against the expected cents or failure; label names the case.
void Expect(const Result<Money>& got, Want want, int64_t cents, const std::string& label) {
  // A failed ASSERT returns from this function only, so the caller's loop goes on to its next row.
  // It also keeps the lines after it from reading a value or an error that is not there. For an
  // expected failure cents is ignored, and the tables put 0.
  if (want == Want::kOk) {
    ASSERT_TRUE(got) << label << ": " << got.error().Text();
    EXPECT_EQ(got->Cents(), cents) << label;
    return;
  }
  ASSERT_FALSE(got) << label << " gave " << got->Cents();
  EXPECT_TRUE(errors::Is(got.error(), ErrorOf(want))) << label << ": " << got.error().Text();
}

TEST(MoneyParse, DecimalTextExactly) {
  // Rounding comes before the range decision, and the sign counts in both. 92233720368547758.065
  // rounds to .07, which is kMax, while .075 rounds to .08 and is one cent too many. With a minus
  // sign .075 still fits, because -92233720368547758.08 is kMin. Only the third place decides the
  // rounding: 0.0049999 has a 4 there and gives 0, however many nines follow.
  struct Case {
    const char* text;
    Excess excess;
    Want want;
    int64_t cents;
  } cases[] = {
      {"25.26", Excess::kRefuse, Want::kOk, 2526},
      {"-3.5", Excess::kRefuse, Want::kOk, -350},
      {"100", Excess::kRefuse, Want::kOk, 10000},
      {"+7", Excess::kRefuse, Want::kOk, 700},
      {"0", Excess::kRefuse, Want::kOk, 0},
      {"-0.00", Excess::kRefuse, Want::kOk, 0},
      {"007.10", Excess::kRefuse, Want::kOk, 710},
      {"25.2600", Excess::kRefuse, Want::kOk, 2526},  // zeros past the cents change nothing
      // More places than cents: refused, or rounded half away from zero on the third place.
      {"0.005", Excess::kRefuse, Want::kTooPrecise, 0},
      {"0.005", Excess::kRoundHalfAwayFromZero, Want::kOk, 1},
      {"-0.005", Excess::kRoundHalfAwayFromZero, Want::kOk, -1},
      {"0.0049999", Excess::kRoundHalfAwayFromZero, Want::kOk, 0},
      {"-0.0049999", Excess::kRoundHalfAwayFromZero, Want::kOk, 0},
      {"2.675", Excess::kRoundHalfAwayFromZero, Want::kOk, 268},  // a double would make it 2.67
      {"1.0001", Excess::kRefuse, Want::kTooPrecise, 0},
      // Beyond 2^53 a double no longer holds every cent; the text is read digit by digit.
      {"1000000000000000", Excess::kRefuse, Want::kOk, 100000000000000000},
      {"1000000000000000.01", Excess::kRefuse, Want::kOk, 100000000000000001},
      {"92233720368547758.07", Excess::kRefuse, Want::kOk, kMax},
      {"92233720368547758.08", Excess::kRefuse, Want::kOutOfRange, 0},
      {"-92233720368547758.08", Excess::kRefuse, Want::kOk, kMin},
      {"-92233720368547758.09", Excess::kRefuse, Want::kOutOfRange, 0},
      {"92233720368547758.065", Excess::kRoundHalfAwayFromZero, Want::kOk, kMax},
      {"92233720368547758.075", Excess::kRoundHalfAwayFromZero, Want::kOutOfRange, 0},
      {"-92233720368547758.075", Excess::kRoundHalfAwayFromZero, Want::kOk, kMin},
      {"-92233720368547758.085", Excess::kRoundHalfAwayFromZero, Want::kOutOfRange, 0},
      {"99999999999999999999999", Excess::kRefuse, Want::kOutOfRange, 0},
      // Only plain decimals.
      {"", Excess::kRefuse, Want::kInvalid, 0},
      {"-", Excess::kRefuse, Want::kInvalid, 0},
      {".5", Excess::kRefuse, Want::kInvalid, 0},
      {"5.", Excess::kRefuse, Want::kInvalid, 0},
      {"1e3", Excess::kRefuse, Want::kInvalid, 0},
      {"--1", Excess::kRefuse, Want::kInvalid, 0},
      {"1.2.3", Excess::kRefuse, Want::kInvalid, 0},
      {" 1", Excess::kRefuse, Want::kInvalid, 0},
      {"NaN", Excess::kRefuse, Want::kInvalid, 0},
      {"Infinity", Excess::kRoundHalfAwayFromZero, Want::kInvalid, 0},
  };
  for (const auto& c : cases) {
    // Some texts appear under both modes, 0.005 for one, so the label says which of the two rows
    // failed.
    Expect(Money::Parse(c.text, c.excess), c.want, c.cents,
           std::string("\"") + c.text + "\"" + (c.excess == Excess::kRefuse ? "" : " rounded"));
  }
}

TEST(MoneyText, ParameterAndJSONForms) {
  // The SQL form keeps two places, while the JSON form drops trailing zeros and then a bare point:
  // 2520 cents are "25.20" and "25.2". The row for -5 guards the sign, since -5 / 100 is 0 in
  // whole units and carries none. The row for kMin guards against negating the amount first, as
  // its positive counterpart does not fit in int64_t.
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
    // Parse is called without an excess mode here, and neither form ever has more than two places,
    // so nothing is left to round.
    EXPECT_EQ(Money::Parse(c.json)->Cents(), c.cents) << c.json;
  }
}

// Answers printed amounts as doubles before; within the range a double holds exactly, an amount
// prints the very same text, so no client sees a change (25.2, 100, -0.05).
TEST(MoneyText, JSONFormIsWhatADoublePrinted) {
  // The fixed seed gives the same amounts on every run, so a mismatch can be reproduced.
  std::mt19937_64 rng(7);
  std::vector<int64_t> cents;
  // Every cent from -200.00 to 200.00, which covers each ending and the change of sign.
  for (int64_t c = -20000; c <= 20000; ++c)
    cents.push_back(c);
  // The remainder is taken unsigned and is below 10^15, so it fits in int64_t before the shift
  // makes about half the amounts negative. The result stays within 15 digits, few enough for a
  // double to give the decimal text back unchanged.
  for (int i = 0; i < 20000; ++i)
    cents.push_back(static_cast<int64_t>(rng() % 1'000'000'000'000'000) - 500'000'000'000'000);
  for (const int64_t c : cents) {
    std::string printed;
    // The cents are far below 2^53 and convert exactly, so the division is the only rounding.
    // ASSERT ends the test at the first mismatch instead of reporting up to 60001 of them.
    ASSERT_TRUE(json::AppendDouble(printed, static_cast<double>(c) / 100));
    ASSERT_EQ(Money::FromCents(c).JSONText(), printed) << c;
  }
}

TEST(MoneyJSON, NumbersAsClientsSendThem) {
  // Counting decimal places would not be enough to pass these rows. 0.1 + 0.2 prints as
  // 0.30000000000000004 and must become 30 cents, while 19.999 has just three places and must be
  // refused. Infinity and NaN are reported as out of range, not as invalid text.
  struct Case {
    double v;
    Want want;
    int64_t cents;
  } cases[] = {
      {19.99, Want::kOk, 1999},
      {-19.99, Want::kOk, -1999},
      {100, Want::kOk, 10000},
      {0.1, Want::kOk, 10},
      {-0.0, Want::kOk, 0},
      {9999999999999.99, Want::kOk, 999999999999999},
      {-9999999999999.99, Want::kOk, -999999999999999},
      // A third place someone wrote is refused, not guessed at.
      {19.999, Want::kTooPrecise, 0},
      {12.345, Want::kTooPrecise, 0},
      {0.005, Want::kTooPrecise, 0},
      {-0.005, Want::kTooPrecise, 0},
      {1.005, Want::kTooPrecise, 0},  // the double lies just below 1.005; it still reads as typed
      {1e-7, Want::kTooPrecise, 0},
      // Binary arithmetic noise nobody typed: the nearest cent.
      {0.1 + 0.2, Want::kOk, 30},
      {-0.1 - 0.2, Want::kOk, -30},
      {1.1 * 1.1, Want::kOk, 121},
      {19.99 * 3, Want::kOk, 5997},
      {0.7 + 0.1, Want::kOk, 80},  // 0.7999999999999999
      // From 10^13 on a double cannot tell cents apart.
      {1e13, Want::kOutOfRange, 0},
      {-1e13, Want::kOutOfRange, 0},
      {1e15, Want::kOutOfRange, 0},
      {1e300, Want::kOutOfRange, 0},
      {std::numeric_limits<double>::infinity(), Want::kOutOfRange, 0},
      {std::numeric_limits<double>::quiet_NaN(), Want::kOutOfRange, 0},
  };
  for (const auto& c : cases) {
    std::string label;
    json::AppendDouble(label, c.v);
    // A value that leaves no printed text would give an unnamed failure, so it gets a fixed label.
    Expect(Money::FromJSONNumber(c.v), c.want, c.cents, label.empty() ? "NaN/Inf" : label);
  }
  // Whole numbers stop at the same limit as doubles, 10^13 units, although int64_t cents could
  // hold far more.
  struct Whole {
    int64_t units;
    Want want;
  } wholes[] = {{7, Want::kOk},
                {-7, Want::kOk},
                {9999999999999, Want::kOk},
                {-9999999999999, Want::kOk},
                {10000000000000, Want::kOutOfRange},
                {-10000000000000, Want::kOutOfRange},
                {kMax, Want::kOutOfRange},
                {kMin, Want::kOutOfRange}};
  for (const auto& w : wholes) {
    // The factor is chosen before multiplying: kMax * 100 would overflow, which is undefined for
    // signed integers, so rows that expect a failure multiply by 0.
    Expect(Money::FromJSONInteger(w.units), w.want, w.units * (w.want == Want::kOk ? 100 : 0),
           std::to_string(w.units));
  }
}

TEST(MoneyArithmetic, ExactSumsAndCheckedProducts) {
  // 0.1 + 0.2 is 0.3, which binary doubles never give.
  const auto sum = money::Add(*Money::Parse("0.1"), *Money::Parse("0.2"));
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->JSONText(), "0.3");
  std::string as_double;
  json::AppendDouble(as_double, 0.1 + 0.2);
  // Shows that the printer does reveal the binary error; if it hid it, the exact "0.3" above would
  // prove little.
  EXPECT_NE(as_double, "0.3");

  const auto cents = Money::FromCents;
  // The results are computed while the table is built and checked in the loop below. The names
  // give amounts in units but the calls take cents: 1e15 is 10^17 cents, so times 92 gives 9.2 *
  // 10^18, just under kMax, and times 93 goes over. Both 0 - min and -0.01 x min come to 2^63, one
  // more than kMax.
  struct Case {
    const char* what;
    Result<Money> got;
    Want want;
    int64_t cents;
  } cases[] = {
      {"max + 0", money::Add(cents(kMax), cents(0)), Want::kOk, kMax},
      {"max + 1", money::Add(cents(kMax), cents(1)), Want::kOutOfRange, 0},
      {"min + -1", money::Add(cents(kMin), cents(-1)), Want::kOutOfRange, 0},
      {"min - 1", money::Sub(cents(kMin), cents(1)), Want::kOutOfRange, 0},
      {"0 - min", money::Sub(cents(0), cents(kMin)), Want::kOutOfRange, 0},
      {"5 - 7.5", money::Sub(cents(500), cents(750)), Want::kOk, -250},
      {"19.99 x 1000000", money::Times(cents(1999), 1000000), Want::kOk, 1999000000},
      {"1e15 x 92", money::Times(cents(100000000000000000), 92), Want::kOk, 9200000000000000000},
      {"1e15 x 93", money::Times(cents(100000000000000000), 93), Want::kOutOfRange, 0},
      {"0.01 x max", money::Times(cents(1), kMax), Want::kOk, kMax},
      {"0.02 x max", money::Times(cents(2), kMax), Want::kOutOfRange, 0},
      {"0.01 x min", money::Times(cents(1), kMin), Want::kOk, kMin},
      {"-0.01 x min", money::Times(cents(-1), kMin), Want::kOutOfRange, 0},
      {"0 x max", money::Times(cents(0), kMax), Want::kOk, 0},
      {"-3.5 x 3", money::Times(cents(-350), 3), Want::kOk, -1050},
  };
  for (const auto& c : cases)
    Expect(c.got, c.want, c.cents, c.what);
}

TEST(MoneyRate, ReadExactlyAsWritten) {
  // A rate is a whole number of digits and a count of decimal places: 8.25 is 825 with scale 2.
  // Trailing zeros are dropped, so 7.500 is 75 with scale 1. Eighteen places are accepted and
  // nineteen refused, and the digits must fit in int64_t.
  struct Case {
    const char* text;
    Want want;
    int64_t digits;
    int scale;
  } cases[] = {
      {"16", Want::kOk, 16, 0},
      {"8.25", Want::kOk, 825, 2},
      {"7.500", Want::kOk, 75, 1},
      {"-1.5", Want::kOk, -15, 1},
      {"0.000000000000000001", Want::kOk, 1, 18},
      {"0.0000000000000000001", Want::kTooPrecise, 0, 0},
      {"9223372036854775807", Want::kOk, kMax, 0},
      {"9223372036854775808", Want::kOutOfRange, 0, 0},
      {"1e2", Want::kInvalid, 0, 0},
  };
  for (const auto& c : cases) {
    const auto r = Rate::Parse(c.text);
    if (c.want != Want::kOk) {
      // Unlike in Expect, a failed ASSERT here stands in the test body and ends the whole test,
      // leaving the remaining rows unchecked.
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(errors::Is(r.error(), ErrorOf(c.want))) << c.text << ": " << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
    EXPECT_EQ(r->Digits(), c.digits) << c.text;
    EXPECT_EQ(r->Scale(), c.scale) << c.text;
  }
  // A double is taken by its shortest decimal text, not its full binary expansion:
  // 33.333333333333336 has 15 places. 1e30 is too large for the digits, and 1e-20 would need 20
  // places.
  EXPECT_EQ(Rate::FromDouble(7.5)->Digits(), 75);
  EXPECT_EQ(Rate::FromDouble(33.333333333333336)->Scale(), 15);
  EXPECT_TRUE(errors::Is(Rate::FromDouble(1e30).error(), money::kErrOutOfRange));
  EXPECT_TRUE(errors::Is(Rate::FromDouble(1e-20).error(), money::kErrTooPrecise));
  EXPECT_TRUE(errors::Is(Rate::FromDouble(std::nan("")).error(), money::kErrOutOfRange));
}

TEST(MoneyRate, PercentRoundsHalfAwayFromZeroOnce) {
  // The exact value is cents * digits / (100 * 10^scale), rounded at the end. For 2350 at 7.5 that
  // is 2350 * 75 / 1000 = 176.25, so 176. kMax at 100 percent must return kMax although the
  // product before the division is far beyond 64 bits, so only the final result may be tested for
  // range. At -100 percent kMax still fits, but kMin does not.
  struct Case {
    int64_t cents;
    const char* percent;
    Want want;
    int64_t result;
  } cases[] = {
      {2350, "7.5", Want::kOk, 176},   // 1.7625
      {5997, "8.25", Want::kOk, 495},  // 4.947525
      {1, "50", Want::kOk, 1},         // half a cent: away from zero
      {-1, "50", Want::kOk, -1},
      {25, "10", Want::kOk, 3},  // 2.5 cents: 3, where half-to-even would give 2
      {-25, "10", Want::kOk, -3},
      {15, "10", Want::kOk, 2},
      {1, "49.9999", Want::kOk, 0},
      {-1, "49.9999", Want::kOk, 0},
      // 0.4999 cents: rounded once it is 0; rounded first to a tenth of a cent (0.5), then to
      // the cent, it would be 1.
      {4999, "0.01", Want::kOk, 0},
      {333, "33.333333333333333", Want::kOk, 111},
      {2350, "0", Want::kOk, 0},
      {1000, "0.000000000000000001", Want::kOk, 0},
      {2350, "-10", Want::kOk, -235},
      {kMax, "100", Want::kOk, kMax},
      {kMin, "100", Want::kOk, kMin},
      {kMax, "-100", Want::kOk, -kMax},
      {kMax, "200", Want::kOutOfRange, 0},
      {kMin, "-100", Want::kOutOfRange, 0},
      {kMax, "9223372036854775807", Want::kOutOfRange, 0},
  };
  for (const auto& c : cases) {
    const auto rate = Rate::Parse(c.percent);
    // The rate is dereferenced next, so a percent text that does not parse has to end the test
    // here.
    ASSERT_TRUE(rate) << c.percent;
    Expect(money::Percent(Money::FromCents(c.cents), *rate), c.want, c.result,
           std::to_string(c.cents) + " x " + c.percent + "%");
  }
}

TEST(Currency, CodesOfIso4217Only) {
  for (const char* code : {"NGN", "USD", "EUR", "KES", "GHS", "JPY", "AED", "ZWL", "XAF"})
    EXPECT_TRUE(money::IsCurrencyCode(code)) << code;
  // Letter case matters, and three capitals alone are not enough: ABC is not assigned. XXX and XTS
  // are refused although the standard lists them, because they stand for no currency and for
  // testing.
  for (const char* code : {"ngn", "Usd", "ABC", "XXX", "XTS", "EURO", "EU", "", "N\x00N"})
    EXPECT_FALSE(money::IsCurrencyCode(code)) << code;
}

}  // namespace
