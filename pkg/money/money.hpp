#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/error.hpp"

// Amounts of money in whole cents. Sums, products and roundings are exact, so an amount computed
// here is the amount the two-place numeric columns store and give back.
namespace money {

// Shared failures, recognised with errors::Is.
extern const errors::Error kErrOutOfRange;   // the value does not fit an amount
extern const errors::Error kErrTooPrecise;   // more decimal places than the value can keep
extern const errors::Error kErrInvalidText;  // not a plain decimal number

// What reading a decimal does with digits beyond the last place it keeps.
enum class Excess : uint8_t { kRefuse, kRoundHalfAwayFromZero };

class Money {
 public:
  constexpr Money() = default;
  static constexpr Money FromCents(int64_t cents) { return Money(cents); }
  [[nodiscard]] constexpr int64_t Cents() const { return cents_; }

  // Plain decimal text as PostgreSQL prints a numeric ("25.26", "-3.5", "100"), read digit by
  // digit, never through a double.
  static Result<Money> Parse(std::string_view text, Excess excess = Excess::kRefuse);

  // The amount a JSON number stands for. JSON numbers arrive as doubles; the shortest decimal
  // that reads back as the same double is the number as it was written whenever it was written
  // with at most 15 significant digits, which every amount below 10^13 with cents is. So:
  //  - below 10^13 with at most two places: exact;
  //  - a third place someone wrote (19.999): refused (ErrTooPrecise); a price is what the
  //    merchant typed, and guessing which cent was meant would change it silently;
  //  - longer than 15 significant digits (0.30000000000000004, which a client that added
  //    0.1 and 0.2 in binary sends): no one typed that; rounded half away from zero to the cent;
  //  - 10^13 or more: refused (ErrOutOfRange), a double no longer tells their cents apart.
  static Result<Money> FromJSONNumber(double v);
  // A JSON number written as a whole number, read exactly; the same bound of 10^13 holds.
  static Result<Money> FromJSONInteger(int64_t units);

  // Statement parameter text, always with two places: "25.26", "-3.50", "100.00".
  [[nodiscard]] std::string SqlText() const;
  // As an answer's JSON number: the shortest form, like every other number ("25.26", "25.2",
  // "100", "-0.5").
  void AppendJSON(std::string& out) const;
  [[nodiscard]] std::string JSONText() const {
    std::string s;
    AppendJSON(s);
    return s;
  }
  // For validation rules, which compare against small bounds; never for arithmetic.
  [[nodiscard]] double ToDouble() const { return static_cast<double>(cents_) / 100; }

  friend constexpr auto operator<=>(Money, Money) = default;

 private:
  constexpr explicit Money(int64_t cents) : cents_(cents) {}
  int64_t cents_ = 0;
};

// Checked arithmetic: ErrOutOfRange when the result does not fit.
Result<Money> Add(Money a, Money b);
Result<Money> Sub(Money a, Money b);
Result<Money> Times(Money a, int64_t quantity);

// A decimal factor kept exactly as written, such as a tax rate in percent (16, 8.25, 7.125).
class Rate {
 public:
  constexpr Rate() = default;
  // Plain decimal text with at most 18 places.
  static Result<Rate> Parse(std::string_view text);
  // The shortest decimal that reads back as v (see Money::FromJSONNumber).
  static Result<Rate> FromDouble(double v);

  [[nodiscard]] constexpr int64_t Digits() const { return digits_; }
  // The value is Digits() * 10^-Scale().
  [[nodiscard]] constexpr int Scale() const { return scale_; }

 private:
  constexpr Rate(int64_t digits, int scale) : digits_(digits), scale_(scale) {}
  int64_t digits_ = 0;
  int scale_ = 0;
};

// amount * percent / 100, rounded half away from zero to the cent once.
Result<Money> Percent(Money amount, const Rate& percent);

}  // namespace money
