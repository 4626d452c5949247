/*
 * Turns decimal text and JSON numbers into whole cents or exact rates, and calculates with them in
 * checked integer arithmetic. Split checks the text and cuts it into parts, Push gathers the
 * digits into an unsigned magnitude, and the sign is applied last. Doubles take the same road:
 * they are first written as their shortest decimal and then parsed. A result that does not fit
 * comes back as kErrOutOfRange, not wrapped.
 */
#include "pkg/money/money.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace money {

const errors::Error kErrOutOfRange = errors::New("out of range");
const errors::Error kErrTooPrecise = errors::New("too many decimal places");
const errors::Error kErrInvalidText = errors::New("not a decimal number");

namespace {

// JSON amounts stay below this many units: up to here a double keeps every cent apart.
constexpr int64_t kJSONUnitsLimit = 10'000'000'000'000;  // 10^13
// The most significant digits a double carries through a decimal and back.
constexpr int kDoubleDigits = 15;
// Bounds the scale Percent builds: 100 * 10^18 = 10^20 fits 128 bits. A fraction of 18 digits
// alone also fits the int64 of a Rate.
constexpr int kRateMaxScale = 18;

constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
// 2^63, the magnitude of the smallest int64, one more than the largest positive value.
constexpr uint64_t kMaxNegative = kMaxPositive + 1;

// A plain decimal: sign, whole digits, fraction digits (both without separators).
struct Decimal {
  bool negative = false;
  std::string_view whole, fraction;
};

// The parts are views into text, which must outlive them. A leading "+" is accepted; a sign alone
// leaves whole empty and is refused.
Result<Decimal> Split(std::string_view text) {
  Decimal d;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    d.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const size_t dot = text.find('.');
  d.whole = text.substr(0, dot);
  if (dot != std::string_view::npos)
    d.fraction = text.substr(dot + 1);
  auto digits = [](std::string_view s) {
    for (const char c : s) {
      if (c < '0' || c > '9')
        return false;
    }
    return true;
  };
  // "5", "5.25"; not "", ".5", "5." or anything with an exponent.
  if (d.whole.empty() || !digits(d.whole) || !digits(d.fraction) ||
      (dot != std::string_view::npos && d.fraction.empty())) {
    return Fail(kErrInvalidText);
  }
  return d;
}

// magnitude = magnitude * 10 + digit, false once it passes limit.
bool Push(uint64_t& magnitude, char digit, uint64_t limit) {
  const auto d = static_cast<uint64_t>(digit - '0');
  // Tested before multiplying, so the product cannot wrap. With limit 9223372036854775807 and
  // digit 8 the highest magnitude allowed is 922337203685477579; digit 7 allows one more.
  if (magnitude > (limit - d) / 10)
    return false;
  magnitude = magnitude * 10 + d;
  return true;
}

errors::Error TooPrecise(int places) {
  return errors::WithCause("more than " + std::to_string(places) + " decimal places",
                           kErrTooPrecise);
}

// The shortest plain decimal that reads back as v; v is finite and within bounds the caller
// checked, so the text is short.
std::string Shortest(double v) {
  char buf[128];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Counts from the first nonzero digit on, later zeros included: "0.0250" gives 3.
int SignificantDigits(std::string_view text) {
  int n = 0;
  bool started = false;
  for (const char c : text) {
    if (c < '0' || c > '9')
      continue;
    started = started || c != '0';
    n += started;
  }
  return n;
}

Result<Money> Signed(uint64_t magnitude, bool negative) {
  if (magnitude > (negative ? kMaxNegative : kMaxPositive))
    return Fail(kErrOutOfRange);
  if (!negative)
    return Money::FromCents(static_cast<int64_t>(magnitude));
  // Through unsigned arithmetic: the magnitude of the smallest int64 has no positive twin.
  return Money::FromCents(static_cast<int64_t>(0 - magnitude));
}

// Converts before negating, because negating the smallest int64 as a signed value would overflow.
uint64_t Magnitude(int64_t v) {
  return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

}  // namespace

// With rounding, "25.268" gathers 25 and 26 into 2526, and the rest "8" lifts it to 2527; with
// kRefuse it fails. Either sign may reach 2^63 here, and Signed then applies the tighter positive
// limit.
Result<Money> Money::Parse(std::string_view text, Excess excess) {
  auto d = Split(text);
  if (!d)
    return Fail(d.error());
  uint64_t cents = 0;
  bool fits = true;
  for (const char c : d->whole)
    fits = fits && Push(cents, c, kMaxNegative);
  // Takes exactly two places, filling missing ones with zero: "-3.5" becomes 350, then -350.
  for (size_t i = 0; i < 2; ++i)
    fits = fits && Push(cents, i < d->fraction.size() ? d->fraction[i] : '0', kMaxNegative);
  const std::string_view rest = d->fraction.size() > 2 ? d->fraction.substr(2) : "";
  // Zeros past the second place lose nothing, so "1.500" is 150 cents even with kRefuse.
  if (rest.find_first_not_of('0') != std::string_view::npos) {
    if (excess == Excess::kRefuse)
      return Fail(TooPrecise(2));
    // Rounding the magnitude up is rounding away from zero; the third place decides.
    if (rest.front() >= '5') {
      if (cents == kMaxNegative)
        fits = false;
      ++cents;
    }
  }
  if (!fits)
    return Fail(kErrOutOfRange);
  return Signed(cents, d->negative);
}

Result<Money> Money::FromJSONNumber(double v) {
  if (!std::isfinite(v) || std::fabs(v) >= static_cast<double>(kJSONUnitsLimit))
    return Fail(kErrOutOfRange);
  const std::string text = Shortest(v);
  // 0.1 + 0.7 in binary arrives as 0.7999999999999999: 16 significant digits, so it is rounded, 79
  // cents going up to 80.
  return Parse(text, SignificantDigits(text) > kDoubleDigits ? Excess::kRoundHalfAwayFromZero
                                                             : Excess::kRefuse);
}

Result<Money> Money::FromJSONInteger(int64_t units) {
  if (units <= -kJSONUnitsLimit || units >= kJSONUnitsLimit)
    return Fail(kErrOutOfRange);
  // The bound above keeps the product below 10^15, far inside int64.
  return FromCents(units * 100);
}

// The sign is written apart because the whole part of -5 cents is 0 and would lose it: the result
// is "-0.05".
std::string Money::SqlText() const {
  const uint64_t m = Magnitude(cents_);
  std::string out = cents_ < 0 ? "-" : "";
  out += std::to_string(m / 100);
  out += '.';
  out += static_cast<char>('0' + m % 100 / 10);
  out += static_cast<char>('0' + m % 10);
  return out;
}

// Appends without clearing out. 2500 cents give "25", 2520 give "25.2" and 2505 give "25.05".
void Money::AppendJSON(std::string& out) const {
  const uint64_t m = Magnitude(cents_);
  if (cents_ < 0)
    out += '-';
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, m / 100);
  out.append(buf, r.ptr);
  if (m % 100 == 0)
    return;
  out += '.';
  out += static_cast<char>('0' + m % 100 / 10);
  if (m % 10 != 0)
    out += static_cast<char>('0' + m % 10);
}

Result<Money> Add(Money a, Money b) {
  int64_t sum;
  // The builtin reports overflow without undefined behaviour; sum is used only when it reports
  // none. Sub and Times work the same way.
  if (__builtin_add_overflow(a.Cents(), b.Cents(), &sum))
    return Fail(kErrOutOfRange);
  return Money::FromCents(sum);
}

Result<Money> Sub(Money a, Money b) {
  int64_t diff;
  if (__builtin_sub_overflow(a.Cents(), b.Cents(), &diff))
    return Fail(kErrOutOfRange);
  return Money::FromCents(diff);
}

Result<Money> Times(Money a, int64_t quantity) {
  int64_t product;
  if (__builtin_mul_overflow(a.Cents(), quantity, &product))
    return Fail(kErrOutOfRange);
  return Money::FromCents(product);
}

Result<Rate> Rate::Parse(std::string_view text) {
  auto d = Split(text);
  if (!d)
    return Fail(d.error());
  std::string_view fraction = d->fraction;
  // Trailing zeros go before the places are counted, so "8.250" is stored as digits 825, scale 2,
  // and zeros never use up the limit.
  while (!fraction.empty() && fraction.back() == '0')
    fraction.remove_suffix(1);
  if (fraction.size() > static_cast<size_t>(kRateMaxScale))
    return Fail(TooPrecise(kRateMaxScale));
  uint64_t digits = 0;
  bool fits = true;
  // The positive limit serves both signs, so the negation below cannot overflow.
  for (const char c : d->whole)
    fits = fits && Push(digits, c, kMaxPositive);
  for (const char c : fraction)
    fits = fits && Push(digits, c, kMaxPositive);
  if (!fits)
    return Fail(kErrOutOfRange);
  const auto signed_digits = static_cast<int64_t>(digits);
  return Rate(d->negative ? -signed_digits : signed_digits, static_cast<int>(fraction.size()));
}

Result<Rate> Rate::FromDouble(double v) {
  if (!std::isfinite(v) || std::fabs(v) >= 1e18)
    return Fail(kErrOutOfRange);
  // A nonzero value this small has its first digit past the 18th place. Zero itself passes.
  if (v != 0 && std::fabs(v) < 1e-18)
    return Fail(TooPrecise(kRateMaxScale));
  return Parse(Shortest(v));
}

// 1999 cents at 8.25: 1999 * 825 = 1649175, scale 10^4, quotient 164, remainder 9175. Twice the
// remainder reaches the scale, so the result is 165.
Result<Money> Percent(Money amount, const Rate& percent) {
  __int128 scale = 100;
  for (int i = 0; i < percent.Scale(); ++i)
    scale *= 10;
  // |cents * digits| < 2^126 and scale <= 10^20: nothing here overflows 128 bits.
  const __int128 product = static_cast<__int128>(amount.Cents()) * percent.Digits();
  __int128 quotient = product / scale;
  const __int128 remainder = product % scale;
  // Division truncates toward zero and the remainder takes the product's sign, so its size is
  // compared and the quotient moves away from zero.
  if ((remainder < 0 ? -remainder : remainder) * 2 >= scale)
    quotient += product < 0 ? -1 : 1;
  // A rate above 100 can carry a large amount past int64, so the range is tested before narrowing.
  if (quotient > std::numeric_limits<int64_t>::max() ||
      quotient < std::numeric_limits<int64_t>::min()) {
    return Fail(kErrOutOfRange);
  }
  return Money::FromCents(static_cast<int64_t>(quotient));
}

}  // namespace money
