/*
 * Covers the rules an order obeys apart from storage: which status may follow which, how words
 * from a client are parsed, and how lines are priced. The tests call the service functions
 * directly with tables of cases, and check the error's identity and text as well as the refusal.
 * Status moves are tried through two overloads, the one with a payment adding final states on top
 * of the plain one. Prices are compared in whole cents, so no rounding in the test can hide a
 * difference.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>

#include "internal/orders/order_service.hpp"
#include "internal/platform/errors.hpp"

namespace {

// The state a word of the tables below names (a misspelt word fails the test).
template <class E>
E Named(std::string_view word) {
  const std::optional<E> value = record::FromWord<E>(word);
  if (!value)
    ADD_FAILURE() << word << " names no state";
  // Falls back to the enum's zero value so the test can run on; the failure is already recorded.
  return value.value_or(E{});
}
domain::OrderStatus Status(std::string_view word) {
  return Named<domain::OrderStatus>(word);
}
domain::PaymentStatus Payment(std::string_view word) {
  return Named<domain::PaymentStatus>(word);
}

// Tries all 64 pairs of the 8 statuses. The table allows 10, so the other 54 must be refused,
// among them staying in the same status.
TEST(StatusMachine, EveryMove) {
  const std::vector<std::string> all = {"PENDING",   "CONFIRMED", "PROCESSING", "SHIPPED",
                                        "DELIVERED", "COMPLETED", "CANCELLED",  "REFUNDED"};
  // COMPLETED, CANCELLED and REFUNDED have no entry, which means that no move leads out of them.
  const std::map<std::string, std::set<std::string>> allowed = {
      {"PENDING", {"CONFIRMED", "PROCESSING", "CANCELLED"}},
      {"CONFIRMED", {"PROCESSING", "SHIPPED", "CANCELLED"}},
      {"PROCESSING", {"SHIPPED", "CANCELLED"}},
      {"SHIPPED", {"DELIVERED"}},
      {"DELIVERED", {"COMPLETED"}}};
  for (const auto& from : all) {
    for (const auto& to : all) {
      auto r = service::ValidateStatusTransition(Status(from), Status(to));
      // The count comes first because at() throws for a status without an entry.
      const bool ok = allowed.count(from) && allowed.at(from).count(to);
      EXPECT_EQ(static_cast<bool>(r), ok) << from << " -> " << to;
      if (!ok) {
        EXPECT_TRUE(errors::Is(r.error(), service::kErrInvalidStatusTransition));
        EXPECT_EQ(r.error().GetKind(), errors::Kind::kConflict);
        EXPECT_EQ(r.error().Headline(), "Invalid status transition");
        std::string want = "invalid status transition: from ";
        want.append(from).append(" to ").append(to);
        EXPECT_EQ(r.error().Text(), want);
      }
    }
  }
}

// A word that is no status is the caller's mistake, refused before any order is read; the words
// are compared exactly, and UNPAID, the payment column's default, is no word a client may send.
TEST(StatusMachine, UnknownWordsNameTheAllowedOnes) {
  for (const char* word : {"confirmed", "LOST", "", "PENDING "}) {
    // Stops the test when a bad word is accepted, since the lines below read the error.
    const auto status = service::ParseOrderStatus(word);
    ASSERT_FALSE(status) << word;
    EXPECT_TRUE(errors::Is(status.error(), service::kErrInvalidOrderStatus)) << word;
    EXPECT_EQ(status.error().GetKind(), errors::Kind::kInvalidArgument) << word;
    EXPECT_EQ(status.error().Text(),
              "invalid order status: must be one of PENDING, CONFIRMED, PROCESSING, SHIPPED, "
              "DELIVERED, COMPLETED, CANCELLED, REFUNDED");
  }
  for (const char* word : {"paid", "UNPAID", ""}) {
    const auto payment = service::ParsePaymentStatus(word);
    ASSERT_FALSE(payment) << word;
    EXPECT_EQ(payment.error().GetKind(), errors::Kind::kInvalidArgument) << word;
    EXPECT_EQ(payment.error().Text(),
              "invalid payment status: must be one of PENDING, PAID, FAILED, REFUNDED");
  }
  // Shows that the parsers do accept exact words, which the refusals above could not tell.
  EXPECT_EQ(service::ParseOrderStatus("SHIPPED").value(), domain::OrderStatus::kShipped);
  EXPECT_EQ(service::ParsePaymentStatus("REFUNDED").value(), domain::PaymentStatus::kRefunded);
}

// A cancelled order, or one whose payment was refunded, keeps its status whatever the move; any
// other payment leaves the machine's own answer.
TEST(StatusMachine, FinalStatuses) {
  // Each case gives the present status, the payment and the wanted status. When final is set, why
  // is the ending expected after the usual refusal text. An order that is REFUNDED in both columns
  // reports its status, not its payment.
  struct Case {
    const char *status, *payment, *next;
    bool final;
    const char* why;  // of a final order's refusal
  } cases[] = {
      {"CANCELLED", "PENDING", "PENDING", true, "the order is CANCELLED"},
      {"CANCELLED", "PENDING", "CANCELLED", true, "the order is CANCELLED"},
      {"CANCELLED", "FAILED", "COMPLETED", true, "the order is CANCELLED"},
      {"REFUNDED", "REFUNDED", "PENDING", true, "the order is REFUNDED"},
      {"PROCESSING", "REFUNDED", "SHIPPED", true, "its payment was refunded"},
      {"PROCESSING", "REFUNDED", "CANCELLED", true, "its payment was refunded"},
      {"SHIPPED", "REFUNDED", "DELIVERED", true, "its payment was refunded"},
      {"DELIVERED", "REFUNDED", "COMPLETED", true, "its payment was refunded"},
      {"CONFIRMED", "REFUNDED", "CONFIRMED", true, "its payment was refunded"},
      {"PROCESSING", "PAID", "SHIPPED", false, ""},
      {"PROCESSING", "FAILED", "CANCELLED", false, ""},
      {"PENDING", "PENDING", "CONFIRMED", false, ""},
      {"COMPLETED", "PAID", "CANCELLED", false, ""},  // refused, but not as final
      {"PENDING", "PAID", "SHIPPED", false, ""},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.status) + "/" + c.payment + " -> " + c.next;
    const auto got =
        service::ValidateStatusTransition(Status(c.status), Payment(c.payment), Status(c.next));
    if (c.final) {
      ASSERT_FALSE(got) << what;
      EXPECT_TRUE(errors::Is(got.error(), service::kErrOrderFinal)) << what;
      EXPECT_EQ(got.error().GetKind(), errors::Kind::kConflict) << what;
      EXPECT_EQ(got.error().Headline(), "Invalid status transition") << what;
      EXPECT_EQ(got.error().Text(), "invalid status transition: from " + std::string(c.status) +
                                        " to " + c.next + ": " + c.why)
          << what;
      continue;
    }
    // The overload without a payment serves as the reference: when the order is not final, both
    // must agree on the answer and the text. COMPLETED/PAID to CANCELLED, for one, is refused by
    // both with the same words.
    const auto plain = service::ValidateStatusTransition(Status(c.status), Status(c.next));
    EXPECT_EQ(static_cast<bool>(got), static_cast<bool>(plain)) << what;
    if (!got) {
      // Callers can tell a final order from a move that is merely not allowed, so the second must
      // not carry the first one's error.
      EXPECT_FALSE(errors::Is(got.error(), service::kErrOrderFinal)) << what;
      EXPECT_EQ(got.error().Text(), plain.error().Text()) << what;
    }
  }
}

// Tax is worked out once on the subtotal and rounded to the cent, not line by line. For 59.97 at
// 8.25% it is 4.947525, so 4.95, and the total is 64.92.
TEST(OrderPricing, ExactToTheCent) {
  // The discount is taken once from the whole line, not from each unit: 2 at 10 less 1.5 is 18.50.
  // A negative one counts as none, so 5 with a discount of -2 stays 5.00.
  struct Line {
    int64_t quantity;
    const char *price, *discount;
  };
  struct Case {
    std::vector<Line> lines;
    // In percent, so 7.5 means 7.5%.
    double tax_rate;
    std::vector<int64_t> line_totals;
    int64_t subtotal, tax, total;  // cents
  } cases[] = {
      // 23.50 at 7.5% is 1.7625 of tax: 1.76, and the total is 25.26 wherever it is shown.
      {{{2, "10", "1.5"}, {1, "5", "-2"}}, 7.5, {1850, 500}, 2350, 176, 2526},
      {{{3, "19.99", "0"}}, 8.25, {5997}, 5997, 495, 6492},
      {{{1, "0.1", "0"}}, 5, {10}, 10, 1, 11},  // half a cent of tax: away from zero
      {{{1, "0.1", "0.1"}}, 5, {0}, 0, 0, 0},   // a discount of the whole line
      {{{3, "0.1", "0"}, {3, "0.2", "0"}}, 0, {30, 60}, 90, 0, 90},  // no binary
                                                                     // 0.30000000000000004
      {{{1, "33.33", "0"}}, 7.125, {3333}, 3333, 237, 3570},         // 2.3747625
      {{{999999, "9999.99", "0"}}, 0, {999998000001}, 999998000001, 0, 999998000001},
      {{{1, "5", "2.5"}, {1, "10", "0"}}, 10, {250, 1000}, 1250, 125, 1375},
  };
  for (size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    std::vector<ports::CreateOrderItem> lines;
    for (const auto& l : c.lines) {
      ports::CreateOrderItem item;
      item.quantity = l.quantity;
      // Dereferenced without a check, so each price and discount in the table has to be text that
      // Parse accepts.
      item.unit_price = *money::Money::Parse(l.price);
      item.discount = *money::Money::Parse(l.discount);
      lines.push_back(item);
    }
    const auto got = service::PriceOrder(lines, c.tax_rate);
    // The case number is printed because the cases have no names of their own.
    ASSERT_TRUE(got) << "case " << n << ": " << got.error().Text();
    std::vector<int64_t> totals;
    for (const auto& t : got->line_totals)
      totals.push_back(t.Cents());
    EXPECT_EQ(totals, c.line_totals) << "case " << n;
    EXPECT_EQ(got->subtotal.Cents(), c.subtotal) << "case " << n;
    EXPECT_EQ(got->tax.Cents(), c.tax) << "case " << n;
    EXPECT_EQ(got->total.Cents(), c.total) << "case " << n;
  }
}

// Each case overflows, or breaks a limit, at a different stage of the pricing, and the text must
// name that stage. Lines are numbered from 0, so items[1] is the second.
TEST(OrderPricing, AmountsThatDoNotFitAreRefused) {
  // Built from cents and not from text, so amounts right at the edge of int64_t are easy to write.
  const auto line = [](int64_t quantity, int64_t cents) {
    ports::CreateOrderItem item;
    item.quantity = quantity;
    item.unit_price = money::Money::FromCents(cents);
    return item;
  };
  const auto discounted = [&line](int64_t quantity, int64_t cents, int64_t discount) {
    auto item = line(quantity, cents);
    item.discount = money::Money::FromCents(discount);
    return item;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Each case gets past the stages before the one it names. With kMax - 10 at 1%, the line, the
  // subtotal and the tax all fit, and only their sum is too large; with kMax / 2 at 300% the tax
  // itself is about 1.5 times kMax. The discount of 201 is one cent above the line's 2 x 100,
  // whereas a discount equal to the line is accepted in the test above.
  struct Case {
    std::vector<ports::CreateOrderItem> lines;
    double tax_rate;
    const char* error;
  } cases[] = {
      {{line(1, 100), line(kMax, 2)}, 0, "invalid amount: items[1] total: out of range"},
      {{line(1, kMax), line(1, 1)}, 0, "invalid amount: subtotal: out of range"},
      {{line(1, kMax / 2)}, 300, "invalid amount: tax_amount: out of range"},
      {{line(1, kMax - 10)}, 1, "invalid amount: total_amount: out of range"},
      {{line(1, 100)}, 1e30, "invalid amount: tax_rate 1e+30: out of range"},
      {{line(1, 100)}, 1e-20, "invalid amount: tax_rate 1e-20: more than 18 decimal places"},
      {{line(1, 100), discounted(2, 100, 201)},
       0,
       "invalid amount: items[1] discount exceeds the line amount"},
  };
  for (const auto& c : cases) {
    const auto got = service::PriceOrder(c.lines, c.tax_rate);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().Text(), c.error);
    // Whatever the stage, the error is of one kind, so a caller can test for kErrInvalidAmount
    // without reading the text.
    EXPECT_TRUE(errors::Is(got.error(), service::kErrInvalidAmount)) << c.error;
  }
}

}  // namespace
