/*
 * Covers two sides of mail: how settings become relay options, and how names, addresses and
 * messages are cleaned, rendered and read back. Nothing is sent; the tests call the functions on
 * values built in memory. Render and EnvelopeOf are tested as a pair, since the text one produces
 * is what the other takes the sender and recipients from.
 */
#include <gtest/gtest.h>

#include "internal/pkg/mail/message.hpp"
#include "internal/pkg/mail/sender.hpp"

namespace {

using Tls = mail::SenderOptions::Tls;

// How the settings choose the relay's URL and its TLS: STARTTLS when offered on any port but 25
// unless told, required when told or when credentials would otherwise travel in the clear.
TEST(SenderOptions, RelayAndTls) {
  // A URL without a port gets 25 for smtp and 465 for smtps, a trailing slash is dropped, and an
  // IPv6 host keeps its brackets.
  struct Case {
    const char* url;
    const char* username;
    // No value means the setting was not given, which differs from false: on port 587 without a
    // username the first yields kOpportunistic and the second kNone.
    std::optional<bool> starttls;
    // Lifts the demand for TLS that a username brings. On port 587 with "user", kRequired becomes
    // kOpportunistic, or kNone when STARTTLS is turned off as well.
    bool allow_insecure;
    const char* want_url;
    Tls want_tls;
  } cases[] = {
      {"smtp://relay.test:587", "", std::nullopt, false, "smtp://relay.test:587",
       Tls::kOpportunistic},
      {"smtp://relay.test", "", std::nullopt, false, "smtp://relay.test:25", Tls::kNone},
      {"smtp://relay.test:25/", "", std::nullopt, false, "smtp://relay.test:25", Tls::kNone},
      {"smtp://relay.test:25", "", true, false, "smtp://relay.test:25", Tls::kRequired},
      {"smtp://relay.test:587", "", false, false, "smtp://relay.test:587", Tls::kNone},
      {"smtp://relay.test:25", "user", std::nullopt, false, "smtp://relay.test:25", Tls::kRequired},
      {"smtp://relay.test:587", "user", std::nullopt, false, "smtp://relay.test:587",
       Tls::kRequired},
      {"smtp://relay.test:587", "user", false, true, "smtp://relay.test:587", Tls::kNone},
      {"smtp://relay.test:587", "user", std::nullopt, true, "smtp://relay.test:587",
       Tls::kOpportunistic},
      {"smtps://relay.test", "user", std::nullopt, false, "smtps://relay.test:465", Tls::kImplicit},
      {"smtp://[::1]:2525", "", std::nullopt, false, "smtp://[::1]:2525", Tls::kOpportunistic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Built anew for each row, so no setting carries over from the row before.
    config::MailConfig cfg;
    cfg.outbox_dir = "/tmp/outbox";
    cfg.from = "Shop <shop@kovalta.test>";
    cfg.smtp_url = c.url;
    cfg.smtp_username = c.username;
    cfg.starttls = c.starttls;
    cfg.allow_insecure_auth = c.allow_insecure;
    auto o = mail::SenderOptions::From(cfg);
    ASSERT_TRUE(o) << o.error().Text();
    // The result has two layers: the outer one says whether the settings were valid, the inner one
    // whether there is a relay at all.
    const std::optional<mail::SenderOptions>& on = *o;
    ASSERT_TRUE(on.has_value());
    // The fallback is not reached, because the assertion above has already left the test if the
    // value is missing.
    const mail::SenderOptions opts = on.value_or(mail::SenderOptions{});
    EXPECT_EQ(opts.url, c.want_url);
    EXPECT_EQ(opts.tls, c.want_tls);
  }
  // With smtp_url left at its default the settings are still valid, but they yield no sender
  // options, so callers must check the inner optional before using it.
  config::MailConfig none;
  none.outbox_dir = "/tmp/outbox";
  none.from = "shop@kovalta.test";
  auto off = mail::SenderOptions::From(none);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->has_value());
}

TEST(SenderOptions, RetryWaitsAreBounded) {
  config::MailConfig cfg;
  cfg.outbox_dir = "/tmp/outbox";
  cfg.from = "shop@kovalta.test";
  cfg.smtp_url = "smtp://relay.test:587";
  // The first wait is held between 1 and 3600 seconds: 0 and -5 are raised to 1, and 99999 is cut
  // to 3600.
  for (const auto& [given, want] :
       std::vector<std::pair<int64_t, int64_t>>{{30, 30}, {1, 1}, {0, 1}, {-5, 1}, {99999, 3600}}) {
    cfg.retry_initial_seconds = given;
    auto o = mail::SenderOptions::From(cfg);
    ASSERT_TRUE(o && o->has_value());
    const mail::SenderOptions opts = o->value_or(mail::SenderOptions{});
    EXPECT_EQ(opts.retry_initial.count(), want) << given;
    // The upper limit may not fall below the first wait, even when that wait is at its own maximum
    // of 3600.
    EXPECT_GE(opts.retry_max, opts.retry_initial);
  }
}

// A rendered message carries its envelope in its headers, and nothing outside the rules gets in.
// Names shown in a message under our sender keep their words but lose every link, address and
// control character, so a store or buyer name cannot carry a phishing link or a new line.
TEST(Message, PlainNames) {
  // A word that holds a link or address is dropped whole, along with its punctuation, and the rest
  // is joined by single spaces, so a name made only of a link ends up empty. Dots alone do not
  // condemn a word: "J.R." and "2.0" stay. The "Line" literal is split because the B of "Break" is
  // a hex digit and would be read as part of the escape.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Corner Shop", "Corner Shop"},
      {"  Corner   Shop  ", "Corner Shop"},
      {"Café Müller", "Café Müller"},
      {"J.R. Stores", "J.R. Stores"},
      {"Shop 2.0", "Shop 2.0"},
      {"Pay now at https://evil.example/pay", "Pay now at"},
      {"Visit www.evil.example today", "Visit today"},
      {"Pay at evil-pay.com!", "Pay at"},
      {"(see pay.example/x?y=1)", "(see"},
      {"Write to billing@evil.example", "Write to"},
      {"mailto:x@y.example now", "now"},
      {"Shop\r\nBcc: victim@example.com", "Shop Bcc:"},
      {"Tab\there", "Tab here"},
      {"Line\xE2\x80\xA8"
       "Break",
       "Line Break"},
      {"C1\xC2\x85Next", "C1 Next"},
      {"https://only.example", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mail::PlainName(c.in), c.want) << c.in;
}

TEST(Message, AsciiAddresses) {
  // False covers text that is no address at all as well as an address with non-ASCII characters on
  // either side of the @.
  struct Case {
    const char* address;
    bool ascii;
  } cases[] = {
      {"buyer@example.com", true},
      {"Buyer.Name+tag@sub.example.com", true},
      {"b\xC3\xBCyer@example.com", false},  // büyer
      {"buyer@b\xC3\xBC"
       "cher.example",
       false},
      {"not an address", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mail::AsciiAddress(c.address), c.ascii) << c.address;
}

TEST(Message, RenderAndEnvelope) {
  // The subject holds a line break followed by what would be a header of its own, and Render is
  // expected to accept the message all the same.
  mail::Message m{.from = "Shop <shop@kovalta.test>",
                  .to = "buyer@example.com",
                  .subject = "Hi\r\nBcc: evil@example.com",
                  .body = "Grüße\n"};
  auto text = mail::Render(m);
  ASSERT_TRUE(text) << text.error().Text();
  // Looks for "Bcc:" at the start of a line only; the word may remain within the subject's text.
  EXPECT_EQ(text->find("\nBcc:"), std::string::npos) << *text;
  auto env = mail::EnvelopeOf(*text);
  ASSERT_TRUE(env) << env.error().Text();
  // The display name is gone: the envelope holds the bare address from between the angle brackets.
  EXPECT_EQ(env->from, "shop@kovalta.test");
  EXPECT_EQ(env->to, std::vector<std::string>{"buyer@example.com"});

  // A line break is tolerated in the subject but refused in an address. Quoted local parts are
  // refused too, and the sender must be exactly one address. Each row spoils one side only, so the
  // expected error does not depend on which side is checked first.
  struct Case {
    const char* from;
    const char* to;
    const char* error;
  } refused[] = {
      {"shop@kovalta.test", "not-an-address", "invalid recipient address"},
      {"shop@kovalta.test", "a@example.com\r\nBcc: b@example.com", "invalid recipient address"},
      {"shop@kovalta.test", "\"q\"@example.com", "invalid recipient address"},
      {"shop@kovalta.test", "", "invalid recipient address"},
      {"", "buyer@example.com", "invalid sender address"},
      {"a@kovalta.test, b@kovalta.test", "buyer@example.com", "invalid sender address"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.to);
    auto r = mail::Render(mail::Message{.from = c.from, .to = c.to, .subject = "s", .body = "b"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // Text without sender and recipient headers is an error and not an empty envelope.
  EXPECT_FALSE(mail::EnvelopeOf("Subject: no addresses\r\n\r\nbody\r\n"));
}

}  // namespace
