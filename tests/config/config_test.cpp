/*
 * Pins down how configuration text becomes settings: single values first, then whole files through
 * config::Load, then what is derived from them, such as the listener address, the Redis check, the
 * connection string and the token key. LoadTest cases write a config.yaml into a temporary
 * directory and load it back, while the plain TESTs call the parsers or fill the structs
 * themselves. The content is INI syntax despite the file's extension. A value that cannot be
 * parsed mostly leaves the default in place, and refusals are compared by their exact text.
 * Environment variables belong to the whole process, so a case that sets one unsets it before it
 * ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config.hpp"
#include "tests/support/process.hpp"

namespace {

using config::kHour;
using config::kMinute;
using config::kSecond;

// The prefix picks the base: 0x is 16, 0o or a bare leading 0 is 8, 0b is 2. So "017" is 8 + 7 =
// 15, and "08" gives nothing because 8 is no octal digit. The whole text has to be the number: a
// leading space, a fraction or a prefix without digits gives nullopt. Both ends of int64_t fit;
// one past the top is refused, not wrapped or clamped.
TEST(ConvertInt, GoStyleBases) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {{"42", 42},
               {"-42", -42},
               {"+7", 7},
               {"0x1F", 31},
               {"0X1f", 31},
               {"0o17", 15},
               {"017", 15},
               {"0b101", 5},
               {"0", 0},
               {"08", std::nullopt},
               {"abc", std::nullopt},
               {"", std::nullopt},
               {"0x", std::nullopt},
               {"1.5", std::nullopt},
               {"9223372036854775807", INT64_MAX},
               {"-9223372036854775808", INT64_MIN},
               {"9223372036854775808", std::nullopt},
               {" 5", std::nullopt}};
  for (const auto& c : cases)
    EXPECT_EQ(config::ParseInt(c.in), c.want) << c.in;
}

// The words are a fixed list, not compared without case: "true", "True" and "TRUE" pass but "tRUE"
// does not, and "y" passes where "Y" does not. Nullopt stays apart from false so that a caller can
// keep its default for a word it does not know.
TEST(ConvertBool, AcceptedWords) {
  for (const char* t :
       {"1", "t", "T", "TRUE", "true", "True", "YES", "yes", "Yes", "y", "ON", "on", "On"}) {
    EXPECT_EQ(config::ParseBool(t), true) << t;
  }
  for (const char* f :
       {"0", "f", "F", "FALSE", "false", "False", "NO", "no", "No", "n", "OFF", "off", "Off"}) {
    // An empty optional is unequal to false, so a word that was not understood cannot pass here as
    // an off.
    EXPECT_EQ(config::ParseBool(f), false) << f;
  }
  for (const char* x : {"maybe", "tRUE", "Y", "", "2"})
    EXPECT_EQ(config::ParseBool(x), std::nullopt) << x;
}

// The result counts nanoseconds, so "300ms" is 300'000'000 and a bare "300" is just 300. A bare
// integer follows the base prefixes and may be negative ("0x10" is 16, "-300" stays), but with a
// unit a negative amount is refused. Zero is refused in both forms.
TEST(ConvertDuration, UnitsAndFallback) {
  // The escaped bytes are the two UTF-8 characters in use for micro, U+00B5 and U+03BC. Both have
  // to mean the same as "us", so 10 of them are 10'000 ns.
  struct Case {
    const char* in;
    std::optional<int64_t> want;  // what a duration field takes; none keeps the default
  } cases[] = {{"24h", 24 * kHour},
               {"1h30m", kHour + 30 * kMinute},
               {"300ms", 300'000'000},
               {"1.5h", kHour + 30 * kMinute},
               {".5s", 500'000'000},
               {"90s", 90 * kSecond},
               {"10us", 10'000},
               {"10\xC2\xB5s", 10'000},
               {"10\xCE\xBCs", 10'000},
               {"7ns", 7},
               {"300", 300},
               {"-300", -300},
               {"0x10", 16},
               {"0", std::nullopt},
               {"-1m", std::nullopt},
               {"0s", std::nullopt},
               {"5 m", std::nullopt},
               {"5x", std::nullopt},
               {"h", std::nullopt},
               {"", std::nullopt},
               {"1.s", kSecond}};
  for (const auto& c : cases)
    EXPECT_EQ(config::ParseDurationField(c.in), c.want) << c.in;
}

// Gives each test a directory of its own and an environment without the port overrides.
class LoadTest : public ::testing::Test {
 protected:
  // The port variables win over the file, so one left in the shell that runs the tests would
  // change the port expectations. SMTP_PASSWORD is not cleared here; the mail test does that
  // itself.
  void SetUp() override {
    dir_ = testing_support::MakeTempDir();
    unsetenv("DB_PORT");
    unsetenv("APP_PORT");
  }
  // Rewrites the same config.yaml on each call, so one test can load several texts in turn. If
  // loading fails, the failure is recorded and a default Config is returned, which lets the
  // caller's remaining checks run without dereferencing an error.
  config::Config LoadText(const std::string& text) {
    testing_support::WriteFile(dir_ + "/config.yaml", text);
    auto cfg = config::Load(dir_ + "/config.yaml");
    EXPECT_TRUE(cfg) << cfg.error().Text();
    return cfg ? *cfg : config::Config{};
  }
  std::string dir_;
};

// An empty file is a valid one: loading succeeds and each field checked here holds its built-in
// value.
TEST_F(LoadTest, DefaultsWhenSectionsAreAbsent) {
  const auto c = LoadText("");
  EXPECT_EQ(c.app.port, 8080);
  EXPECT_TRUE(c.app.debug);
  // The database port has no usable default: 0 shows that neither the file nor DB_PORT gave one.
  EXPECT_EQ(c.database.port, 0);
  EXPECT_EQ(c.database.max_open_conns, 25);
  EXPECT_EQ(c.database.max_idle_conns, 5);
  EXPECT_EQ(c.database.conn_max_lifetime, 5 * kMinute);
  EXPECT_EQ(c.jwt.account_check_seconds, 5);
  EXPECT_EQ(c.upload.max_file_size, 10485760);
  EXPECT_EQ(c.upload.allowed_extensions, ".jpg,.jpeg,.png,.webp");
  EXPECT_EQ(c.rate_limit.requests_per_minute, 60);
  EXPECT_EQ(c.rate_limit.store_requests_per_minute, 600);
  EXPECT_EQ(c.rate_limit.store_burst, 100);
  EXPECT_EQ(c.rate_limit.auth_requests_per_minute, 20);
  EXPECT_EQ(c.rate_limit.failed_logins, 10);
  EXPECT_EQ(c.rate_limit.failed_login_window, 15 * kMinute);
  EXPECT_EQ(c.rate_limit.login_lock, 15 * kMinute);
  EXPECT_EQ(c.app.cors_origins, "");
  EXPECT_EQ(c.app.cors_max_age, 600);
}

// Good and bad values share one file to show that a bad one costs only its own field. "port = abc"
// and "debug = maybe" fall back to 8080 and true, the keys after them are still read, and the
// [unknown] section stops nothing.
TEST_F(LoadTest, MapsEverySectionAndKeepsDefaultsForBadValues) {
  const auto c = LoadText(R"([app]
name = kovalta
env = production
host = 127.0.0.1
port = abc
debug = maybe
trusted_proxies = 10.0.0.0/8, 127.0.0.1
[database]
host = db
port = 0x1538
username = u
password = `p#ss;word`
name = shop
sslmode = disable
max_open_conns = 7
max_idle_conns = 2
conn_max_lifetime = 90s
[jwt]
secret = s3cret
account_check_seconds = 0
[upload]
allowed_extensions =
upload_path = /srv/up
[cloudinary]
cloud_name = c
api_key = k
[unknown]
x = 1
)");
  EXPECT_EQ(c.app.name, "kovalta");
  EXPECT_EQ(c.app.env, "production");
  EXPECT_EQ(c.app.port, 8080);
  EXPECT_TRUE(c.app.debug);
  EXPECT_EQ(c.app.trusted_proxies, "10.0.0.0/8, 127.0.0.1");
  EXPECT_EQ(c.database.host, "db");
  // Integer fields take the base prefixes too: 0x1538 is 4096 + 1280 + 48 + 8 = 5432.
  EXPECT_EQ(c.database.port, 5432);
  // The backquotes keep # and ; as part of the value; without them the password would end at the
  // #.
  EXPECT_EQ(c.database.password, "p#ss;word");
  EXPECT_EQ(c.database.max_open_conns, 7);
  EXPECT_EQ(c.database.conn_max_lifetime, 90 * kSecond);
  EXPECT_EQ(c.jwt.secret, "s3cret");
  // A written 0 is a real setting and replaces the default of 5, while "soon" on the next line is
  // no number and leaves the 5.
  EXPECT_EQ(c.jwt.account_check_seconds, 0);
  EXPECT_EQ(LoadText("[jwt]\naccount_check_seconds = soon\n").jwt.account_check_seconds, 5);
  // The key is present but empty, which counts here as not given.
  EXPECT_EQ(c.upload.allowed_extensions, ".jpg,.jpeg,.png,.webp");
  EXPECT_EQ(c.upload.upload_path, "/srv/up");
  EXPECT_EQ(c.cloudinary.cloud_name, "c");
  EXPECT_EQ(c.cloudinary.api_secret, "");
}

// Zero is kept for requests_per_minute instead of giving way to the default 60. The origins arrive
// as one string with comma and space intact; loading does not split them.
TEST_F(LoadTest, RateLimitAndCorsKeys) {
  const auto c = LoadText(R"([app]
cors_origins = https://shop.example, http://127.0.0.1:5173
cors_max_age = 30
[rate_limit]
requests_per_minute = 0
store_requests_per_minute = 1200
store_burst = 40
auth_requests_per_minute = 5
failed_logins = 3
failed_login_window = 10m
login_lock = 1h
)");
  EXPECT_EQ(c.app.cors_origins, "https://shop.example, http://127.0.0.1:5173");
  EXPECT_EQ(c.app.cors_max_age, 30);
  EXPECT_EQ(c.rate_limit.requests_per_minute, 0);
  EXPECT_EQ(c.rate_limit.store_requests_per_minute, 1200);
  EXPECT_EQ(c.rate_limit.store_burst, 40);
  EXPECT_EQ(c.rate_limit.auth_requests_per_minute, 5);
  EXPECT_EQ(c.rate_limit.failed_logins, 3);
  EXPECT_EQ(c.rate_limit.failed_login_window, 10 * kMinute);
  EXPECT_EQ(c.rate_limit.login_lock, kHour);
}

// What was read and used for nothing stops the start, named, rather than seeming to set
// something.
TEST(Parse, RefusesWhatTheServiceDoesNotUse) {
  // The texts go to Parse directly, so the errors come without the "failed to load config: " that
  // Load puts in front.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[log]\nlevel = debug\n",
       "[log] is not used: lines go to standard output as JSON; remove the section"},
      {"[analytics]\ntimezone = UTC\n",
       "[analytics] is not used: figures follow each store's time zone; remove the section"},
      {"[jwt]\nsecret = k\naccess_token_expiry = 1h\n",
       "[jwt] access_token_expiry is not used: access tokens last 24 hours; remove the key"},
      {"[jwt]\nrefresh_token_expiry = 48h\n",
       "[jwt] refresh_token_expiry is not used: refresh tokens last 7 days; remove the key"},
      {"[rate_limit]\nburst = 10\n",
       "[rate_limit] burst is not used: the store's bucket is store_burst; see the README's "
       "limits"},
  };
  for (const auto& c : cases) {
    const auto cfg = config::Parse(c.text);
    // ASSERT and not EXPECT, because error() is read next and needs a failed result.
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_EQ(cfg.error().Text(), c.error);
  }
  // The counterpart: the same two sections load when they hold only keys in use, so it is the key
  // that is refused and not its section.
  EXPECT_TRUE(config::Parse("[rate_limit]\nrequests_per_minute = 30\n[jwt]\nsecret = k\n"));
}

// The list is parsed when the routes are set up; here only what reaches it.
TEST_F(LoadTest, MetricsAllowIsLoopbackUnlessGiven) {
  struct Case {
    const char* text;
    const char* allow;
  };
  // An empty value counts as not given. In the last row the key stands in [metrics], where it is
  // passed over without an error, because it is read from [app].
  const Case cases[] = {
      {"", "127.0.0.1/32, ::1"},
      {"[app]\nmetrics_allow =\n", "127.0.0.1/32, ::1"},
      {"[app]\nmetrics_allow = 10.0.0.0/8, fd00::/8\n", "10.0.0.0/8, fd00::/8"},
      {"[metrics]\nmetrics_allow = 10.0.0.0/8\n", "127.0.0.1/32, ::1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LoadText(c.text).app.metrics_allow, c.allow) << c.text;
}

// The metrics listener: on loopback unless given, off when given empty, and an address that is no
// HOST:PORT refused by name.
TEST_F(LoadTest, MetricsListenIsLoopbackUnlessGiven) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: no listener
    int64_t port;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {"", "127.0.0.1", 9464, ""},
      {"[metrics]\nlisten =\n", nullptr, 0, ""},
      {"[metrics]\nlisten = 0.0.0.0:9100\n", "0.0.0.0", 9100, ""},
      {"[metrics]\nlisten = [::1]:9464\n", "::1", 9464, ""},
      {"[metrics]\nlisten = metrics.internal:1\n", "metrics.internal", 1, ""},
      {"[metrics]\nlisten = 127.0.0.1\n", nullptr, 0,
       R"([metrics] listen: expected HOST:PORT ([ADDRESS]:PORT for IPv6), not "127.0.0.1")"},
      {"[metrics]\nlisten = [::1]\n", nullptr, 0,
       R"([metrics] listen: expected HOST:PORT ([ADDRESS]:PORT for IPv6), not "[::1]")"},
      {"[metrics]\nlisten = 127.0.0.1:0\n", nullptr, 0,
       "[metrics] listen: port 0 is out of range (1-65535)"},
      {"[metrics]\nlisten = 127.0.0.1:65536\n", nullptr, 0,
       "[metrics] listen: port 65536 is out of range (1-65535)"},
  };
  // Address() has three outcomes: an error, success without an address, and success with one. The
  // refusal has to be looked at first, since refused rows also carry a null host and would
  // otherwise be taken for a listener that is off.
  for (const auto& c : cases) {
    // Loading itself accepts a malformed address, and LoadText would record a failure if it did
    // not. The refusal comes only when Address() is asked.
    const auto at = LoadText(c.text).metrics.Address();
    if (*c.refusal != '\0') {
      ASSERT_FALSE(at) << c.text;
      EXPECT_EQ(at.error().Text(), c.refusal);
      continue;
    }
    ASSERT_TRUE(at) << c.text;
    // A true result says only that the setting was accepted; the optional inside it says whether
    // there is a listener.
    if (c.host == nullptr) {
      EXPECT_FALSE(at->has_value()) << c.text;
      continue;
    }
    const auto& address = *at;
    // Written as an if because ASSERT would leave the test at once, while this reports the row and
    // goes on to the next.
    if (!address) {
      ADD_FAILURE() << c.text;
      continue;
    }
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
  }
}

// Zero and negative lifetimes keep the five minutes, but 300 without a unit is stored as 300
// nanoseconds, not seconds.
TEST_F(LoadTest, DebugOffAndDurationEdgeCases) {
  EXPECT_FALSE(LoadText("[app]\ndebug = off\n").app.debug);
  EXPECT_EQ(LoadText("[database]\nconn_max_lifetime = 0\n").database.conn_max_lifetime,
            5 * kMinute);
  EXPECT_EQ(LoadText("[database]\nconn_max_lifetime = -1m\n").database.conn_max_lifetime,
            5 * kMinute);
  EXPECT_EQ(LoadText("[database]\nconn_max_lifetime = 300\n").database.conn_max_lifetime, 300);
  // Outside backquotes a # starts a comment even in the middle of a word, so only "ab" is left of
  // the password.
  EXPECT_EQ(LoadText("[database]\npassword = ab#cd\n").database.password, "ab");
}

// The colon is a delimiter too, so "app:" is read as a key with an empty value and "port: 9999" as
// another key, both in the unnamed section. No [app] section is ever opened, so the file loads
// without an error and the defaults stay.
TEST_F(LoadTest, YamlShapedFileKeepsDefaults) {
  const auto c = LoadText("app:\n  port: 9999\ndatabase:\n  host: db\n");
  EXPECT_EQ(c.app.port, 8080);
  EXPECT_EQ(c.database.host, "");
}

// Section names are compared with their case, and an unmatched section raises no error, so port
// 9000 is simply lost.
TEST_F(LoadTest, CapitalisedSectionIsIgnored) {
  EXPECT_EQ(LoadText("[App]\nport = 9000\n").app.port, 8080);
}

// For the two ports the environment wins over the file.
TEST_F(LoadTest, EnvironmentOverridesPorts) {
  setenv("DB_PORT", "6543", 1);
  setenv("APP_PORT", "9001", 1);
  auto c = LoadText("[app]\nport = 1\n[database]\nport = 2\n");
  EXPECT_EQ(c.database.port, 6543);
  EXPECT_EQ(c.app.port, 9001);
  // Only a positive whole number counts as an override. For the rest the file's ports, 2 and 1,
  // have to come back, not the defaults.
  for (const char* ignored : {"abc", "0", "-5", "", "12x"}) {
    setenv("DB_PORT", ignored, 1);
    setenv("APP_PORT", ignored, 1);
    c = LoadText("[app]\nport = 1\n[database]\nport = 2\n");
    EXPECT_EQ(c.database.port, 2) << ignored;
    EXPECT_EQ(c.app.port, 1) << ignored;
  }
  // The fixture clears these only before its own tests, and the GetEnvInt check below needs
  // DB_PORT unset: an unset variable reads as 0.
  unsetenv("DB_PORT");
  unsetenv("APP_PORT");
  EXPECT_EQ(config::GetEnvInt("DB_PORT"), 0);
}

// The order for the password is the reverse of the one for the ports: here the file comes first.
TEST_F(LoadTest, MailKeysAndThePasswordFromTheEnvironment) {
  unsetenv("SMTP_PASSWORD");
  auto c = LoadText("");
  EXPECT_EQ(c.mail.smtp_url, "");
  // starttls has three states. Not given differs from false, which is why the later check expects
  // an optional that holds false.
  EXPECT_FALSE(c.mail.starttls.has_value());
  EXPECT_FALSE(c.mail.allow_insecure_auth);
  EXPECT_EQ(c.mail.retry_initial_seconds, 30);
  c = LoadText(
      "[mail]\noutbox_dir = /var/mail/out\nsmtp_url = smtps://relay.test\nsmtp_username = u\n"
      "smtp_password = from-file\nstarttls = false\nallow_insecure_auth = true\n"
      "ca_file = /etc/relay.pem\nretry_initial_seconds = 5\n");
  EXPECT_EQ(c.mail.smtp_url, "smtps://relay.test");
  EXPECT_EQ(c.mail.smtp_username, "u");
  EXPECT_EQ(c.mail.smtp_password, "from-file");
  EXPECT_EQ(c.mail.starttls, std::optional<bool>(false));
  EXPECT_TRUE(c.mail.allow_insecure_auth);
  EXPECT_EQ(c.mail.ca_file, "/etc/relay.pem");
  EXPECT_EQ(c.mail.retry_initial_seconds, 5);
  // The environment gives the password only when the file has none.
  setenv("SMTP_PASSWORD", "from-env", 1);
  EXPECT_EQ(LoadText("[mail]\nsmtp_password = from-file\n").mail.smtp_password, "from-file");
  EXPECT_EQ(LoadText("[mail]\n").mail.smtp_password, "from-env");
  unsetenv("SMTP_PASSWORD");
}

// Load puts the same prefix before both kinds of failure. The path is named when the file cannot
// be opened, while a syntax error quotes the offending line.
TEST_F(LoadTest, Failures) {
  auto missing = config::Load(dir_ + "/nope.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "failed to load config: open " + dir_ + "/nope.yaml: no such file or directory");
  testing_support::WriteFile(dir_ + "/config.yaml", "[app\n");
  auto bad = config::Load(dir_ + "/config.yaml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "failed to load config: unclosed section: [app");
}

// Loading stores out-of-range numbers as they stand; Validate() is what refuses them, naming the
// section, the key and the value.
TEST_F(LoadTest, RedisKeysAndTheirChecks) {
  auto c = LoadText("");
  EXPECT_EQ(c.redis.host, "");
  EXPECT_EQ(c.redis.port, 6379);
  EXPECT_EQ(c.redis.db, 0);
  EXPECT_EQ(c.redis.key_prefix, "kovalta:");
  c = LoadText(
      "[redis]\nhost = cache.internal\nport = 6380\npassword = `p#w`\ndb = 4\n"
      "key_prefix = shop-a:\n");
  EXPECT_EQ(c.redis.host, "cache.internal");
  EXPECT_EQ(c.redis.port, 6380);
  EXPECT_EQ(c.redis.password, "p#w");
  EXPECT_EQ(c.redis.db, 4);
  EXPECT_EQ(c.redis.key_prefix, "shop-a:");

  // The port rows sit on both edges: 1 and 65535 pass, 0 and 65536 do not. For db only a negative
  // number is refused.
  struct Case {
    const char* section;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {"host = r\nport = 1\ndb = 0\n", ""},
      {"host = r\nport = 65535\ndb = 15\n", ""},
      {"host = r\nport = 0\n", "[redis] port 0 is out of range (1-65535)"},
      {"host = r\nport = 65536\n", "[redis] port 65536 is out of range (1-65535)"},
      {"host = r\nport = -6379\n", "[redis] port -6379 is out of range (1-65535)"},
      {"host = r\ndb = -1\n", "[redis] db -1 is negative"},
      // Without a host the section is not used, so nothing in it stops a start.
      {"port = 0\ndb = -1\n", ""},
  };
  for (const auto& k : cases) {
    const auto valid = LoadText(std::string("[redis]\n") + k.section).redis.Validate();
    if (*k.refusal == '\0') {
      EXPECT_TRUE(valid) << k.section;
    } else {
      ASSERT_FALSE(valid) << k.section;
      EXPECT_EQ(valid.error().Text(), k.refusal);
    }
  }
}

TEST_F(LoadTest, FairnessKeys) {
  auto c = LoadText("");
  EXPECT_EQ(c.fairness.searches_per_store, 2);
  EXPECT_EQ(c.fairness.reports_per_store, 2);
  EXPECT_EQ(c.fairness.exports_per_store, 2);
  EXPECT_EQ(c.fairness.exports_per_address, 2);
  EXPECT_EQ(c.fairness.imports_per_store, 1);
  EXPECT_EQ(c.fairness.renders_per_store, 2);
  EXPECT_EQ(c.fairness.queue_wait, 10 * kSecond);
  EXPECT_EQ(c.fairness.search_timeout, 2 * kSecond);
  EXPECT_EQ(c.fairness.report_timeout, 10 * kSecond);
  EXPECT_EQ(c.fairness.export_min_rate, 4096);
  EXPECT_EQ(c.fairness.export_rate_window, 30 * kSecond);
  // Each value differs from its field's default, and the six counts run from 3 to 8 without a
  // repeat, so a key wired to the wrong field shows up.
  c = LoadText(
      "[fairness]\nsearches_per_store = 3\nreports_per_store = 4\nexports_per_store = 5\n"
      "exports_per_address = 6\nimports_per_store = 7\nrenders_per_store = 8\n"
      "queue_wait = 1500ms\nsearch_timeout = 1s\nreport_timeout = 1m\nexport_min_rate = 1024\n"
      "export_rate_window = 5s\n");
  EXPECT_EQ(c.fairness.searches_per_store, 3);
  EXPECT_EQ(c.fairness.reports_per_store, 4);
  EXPECT_EQ(c.fairness.exports_per_store, 5);
  EXPECT_EQ(c.fairness.exports_per_address, 6);
  EXPECT_EQ(c.fairness.imports_per_store, 7);
  EXPECT_EQ(c.fairness.renders_per_store, 8);
  // 1500ms is 1.5 s. The multiplication has to come first, because 1500 / 1000 in integers would
  // drop the half second.
  EXPECT_EQ(c.fairness.queue_wait, 1500 * kSecond / 1000);
  EXPECT_EQ(c.fairness.search_timeout, kSecond);
  EXPECT_EQ(c.fairness.report_timeout, kMinute);
  EXPECT_EQ(c.fairness.export_min_rate, 1024);
  EXPECT_EQ(c.fairness.export_rate_window, 5 * kSecond);
}

// The quotes let a value hold a space, as in "app user", and let an empty one still be written, as
// in password=''. Inside them a quote and a backslash each get a backslash in front, so it's\db
// becomes it\'s\\db.
TEST(DSN, QuotesEveryValue) {
  config::DatabaseConfig db;
  db.host = "127.0.0.1";
  db.port = 5432;
  db.username = "app user";
  db.password = "";
  db.name = "it's\\db";
  db.ssl_mode = "disable";
  EXPECT_EQ(db.DSN(),
            "host='127.0.0.1' port='5432' user='app user' password='' dbname='it\\'s\\\\db' "
            "sslmode='disable'");
  // Unlike the password, an empty ssl_mode is left out together with its name.
  db.ssl_mode = "";
  EXPECT_EQ(db.DSN().find("sslmode"), std::string::npos);
}

// A default Config has no secret, so the three steps go from neither source, to the environment
// alone, to both, where the file wins. JWT_SECRET has to be unset first, or the error case would
// find a key.
TEST(TokenKeyTest, FileThenEnvironmentThenError) {
  config::Config c;
  unsetenv("JWT_SECRET");
  auto none = config::TokenKey(c);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "jwt secret is empty (set [jwt] secret or JWT_SECRET)");
  setenv("JWT_SECRET", "from-env", 1);
  EXPECT_EQ(*config::TokenKey(c), "from-env");
  c.jwt.secret = "from-file";
  EXPECT_EQ(*config::TokenKey(c), "from-file");
  unsetenv("JWT_SECRET");
}

}  // namespace
