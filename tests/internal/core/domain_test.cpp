/*
 * Pins the JSON text of users, products and orders, the text form of times, and how a shared error
 * is recognised after wrapping. The JSON tests fill a struct, call domain::ToJSON and compare or
 * search the text, so field order and number format count as much as the values. Times are printed
 * in the process's local zone, so these tests hold an InZone guard while they print. TZ is shared
 * by the whole process, so tests that set it cannot run side by side in threads.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/core/domain/models.hpp"
#include "internal/platform/errors.hpp"

namespace {

using namespace std::chrono;

// Runs the test body with the process in another time zone.
class InZone {
 public:
  // The old value is copied before setenv, which may overwrite the storage getenv points to. tzset
  // makes the C library take up the new zone.
  explicit InZone(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old)
      old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // A variable that was unset is removed again, because an empty TZ does not mean the same as
  // none.
  ~InZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Builds a time from seconds since the Unix epoch plus a part in nanoseconds.
domain::Time At(int64_t seconds, int64_t nanos = 0) {
  return domain::Time(nanoseconds(seconds * 1000000000LL + nanos));
}

TEST(DomainJSON, TimesInTheLocalZoneWithTrimmedFractions) {
  {
    InZone utc("UTC");
    EXPECT_EQ(domain::FormatTime(At(1714552200)), "2024-05-01T08:30:00Z");
    // Trailing zeros of the fraction are dropped, so 120000000 ns prints as .12; a whole second,
    // above, has no point at all, and a single nanosecond, below, needs nine digits.
    EXPECT_EQ(domain::FormatTime(At(1714552200, 120000000)), "2024-05-01T08:30:00.12Z");
    EXPECT_EQ(domain::FormatTime(At(1714552200, 1)), "2024-05-01T08:30:00.000000001Z");
  }
  InZone lagos("Africa/Lagos");
  EXPECT_EQ(domain::FormatTime(At(1714552200, 500000000)), "2024-05-01T09:30:00.5+01:00");
  // The guards nest: this one saves the Lagos zone and is destroyed first, after which the Lagos
  // guard puts back the original. In May New York is four hours behind UTC, so 08:30 prints as
  // 04:30.
  InZone ny("America/New_York");
  EXPECT_EQ(domain::FormatTime(At(1714552200)), "2024-05-01T04:30:00-04:00");
}

TEST(DomainJSON, UserHidesSecrets) {
  InZone utc("UTC");
  domain::User u;
  u.id = "11111111-1111-1111-1111-111111111111";
  u.email = "a@b.co";
  // The hash, the reset token and its expiry are given values so that their absence below shows
  // they are hidden, not merely empty. The whole object is compared, so an added field fails the
  // test too.
  u.password_hash = "$2a$10$hash";
  u.reset_token = "reset-secret";
  u.reset_token_expiry = At(1);
  u.role = domain::kRoleCustomer;
  u.is_active = true;
  u.created_at = u.updated_at = At(0);
  EXPECT_EQ(
      domain::ToJSON(u),
      R"({"id":"11111111-1111-1111-1111-111111111111","email":"a@b.co","role":"customer","first_name":"",)"
      R"("last_name":"","phone":"","avatar":"","is_active":true,"is_email_verified":false,)"
      R"("created_at":"1970-01-01T00:00:00Z","updated_at":"1970-01-01T00:00:00Z"})");
}

TEST(DomainJSON, ProductListsAndNumbers) {
  InZone utc("UTC");
  domain::Product p;
  // Amounts are held in cents and printed as plain numbers without trailing zeros: 1250 is 12.5,
  // 10000 is 100 and 10 is 0.1.
  p.price = money::Money::FromCents(1250);
  p.cost_price = money::Money::FromCents(10000);
  p.compare_at_price = money::Money::FromCents(10);
  p.stock_quantity = -3;
  const std::string json = domain::ToJSON(p);
  EXPECT_NE(
      json.find(R"("price":12.5,"cost_price":100,"compare_at_price":0.1,"stock_quantity":-3,)"),
      std::string::npos)
      << json;
  // A list that was never set is written as null, while one set but empty, further down, is
  // written as []. An unset seo is left out with its name.
  EXPECT_NE(json.find(R"("tags":null,"images":null,)"), std::string::npos);
  EXPECT_EQ(json.find("\"seo\""), std::string::npos);
  p.tags = std::vector<std::string>{"a<b"};
  p.images = std::vector<std::string>{};
  EXPECT_NE(domain::ToJSON(p).find(R"("tags":["a\u003cb"],"images":[],)"), std::string::npos);
}

TEST(DomainJSON, OrderOmitsWhatIsUnset) {
  InZone utc("UTC");
  domain::Order o;
  o.status = domain::kOrderStatusPending;
  o.payment_status = domain::kPaymentStatusPending;
  std::string json = domain::ToJSON(o);
  // The quotes around the name keep it from matching inside a longer one.
  for (const char* absent : {"invoice_id", "metadata", "customer_id", "payment_method",
                             "payment_ref", "paid_at", "order_items", "estimated_delivery"}) {
    EXPECT_EQ(json.find(std::string("\"") + absent + "\""), std::string::npos) << absent;
  }
  EXPECT_NE(
      json.find(
          R"("shipping_info":{"method":"","carrier":"","tracking_number":"","tracking_url":"","shipping_cost":0})"),
      std::string::npos)
      << json;
  o.invoice_id = "22222222-2222-2222-2222-222222222222";
  // The metadata is already JSON and goes in as an object, not as a quoted string.
  o.metadata = R"({"k":1})";
  o.paid_at = At(60);
  o.order_items.push_back(domain::OrderItem{});
  o.order_items.back().product = std::make_shared<domain::Product>();
  json = domain::ToJSON(o);
  // The search text runs on into the next field's name, which fixes the order as well as the
  // value.
  EXPECT_NE(json.find(R"("invoice_id":"22222222-2222-2222-2222-222222222222","shipping_info")"),
            std::string::npos);
  EXPECT_NE(json.find(R"("metadata":{"k":1},"created_at")"), std::string::npos);
  EXPECT_NE(json.find(R"("paid_at":"1970-01-01T00:01:00Z")"), std::string::npos);
  EXPECT_NE(json.find(R"("order_items":[{"id":"")"), std::string::npos);
  EXPECT_NE(json.find(R"("product":{"id":"")"), std::string::npos);
}

TEST(SharedErrors, RecognisedThroughWrapping) {
  // Two layers around one shared error: Is has to look through both, and the text reads from the
  // outermost layer inwards.
  const auto wrapped = errors::Wrap(
      "failed to get order", errors::Wrap("failed to get product", service::kErrProductNotFound));
  EXPECT_TRUE(errors::Is(wrapped, service::kErrProductNotFound));
  EXPECT_FALSE(errors::Is(wrapped, service::kErrOrderNotFound));
  EXPECT_EQ(wrapped.Text(), "failed to get order: failed to get product: product not found");
  // The same text made anew is another error.
  EXPECT_FALSE(errors::Is(errors::New("product not found"), service::kErrProductNotFound));
}

}  // namespace
