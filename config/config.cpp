/*
 * Turns INI text into a Config and derives the values the program needs from it. Load reads the
 * file and passes its text to Parse, which refuses retired settings, maps the sections onto a
 * fresh Config and then applies the environment. While mapping, a missing key or an unreadable
 * number, flag or duration leaves the field at its starting value without an error. Stricter
 * checks live in RedisConfig::Validate, MetricsConfig::Address and TokenKey, which the caller runs
 * after loading.
 */
#include "config/config.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <type_traits>
#include <vector>

#include "config/ini.hpp"

namespace config {
namespace {

// Accepts the whole string or nothing: an empty string, a sign, a separator or a digit outside the
// base gives nullopt. ParseInt strips the sign and base prefix before calling it.
std::optional<uint64_t> ParseUnsigned(std::string_view digits, int base) {
  if (digits.empty())
    return std::nullopt;
  uint64_t value = 0;
  for (const char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Letters count from 10 in either case, so 'f' is 15 and passes in base 16, while 'g' is 16
    // and is refused. In the same way '8' fails in base 8.
    if (d >= base)
      return std::nullopt;
    // Tests before multiplying, since the product itself would wrap. In base 10,
    // 1844674407370955161 may still take a final 5, which gives the largest uint64_t, but not a 6.
    if (value > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                    static_cast<uint64_t>(base)) {
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return value;
}

// Binds the keys of one section to the fields of a record.
class Binder {
 public:
  // The file is held by reference, so a Binder must not outlive it. MapFile uses each one as a
  // temporary within a single chained statement.
  Binder(const IniFile& file, std::string section) : file_(file), section_(std::move(section)) {}

  // An empty value counts as absent, so a blank line in the file cannot clear a default. A setting
  // where blank has a meaning must be read from the file directly, as metrics.listen is.
  Binder& Text(const char* key, std::string& field) {
    if (auto v = file_.Get(section_, key); v && !v->empty())
      field = *v;
    return *this;
  }
  // No range is checked: zero and negative numbers are stored as written, and limits are left to
  // the code that uses the field. Text such as "80a" leaves the field alone.
  Binder& Int(const char* key, int64_t& field) {
    if (auto v = file_.Get(section_, key)) {
      if (auto n = ParseInt(*v))
        field = *n;
    }
    return *this;
  }
  // A bool, or an optional one that stays unset when the key is absent or not a truth value.
  template <class B>
  Binder& Bool(const char* key, B& field) {
    if (auto v = file_.Get(section_, key)) {
      if (auto b = ParseBool(*v)) {
        // A plain bool takes the parsed value. Any other field type receives the optional itself,
        // which keeps an explicit false distinct from a key that was never given.
        if constexpr (std::is_same_v<B, bool>)
          field = *b;
        else
          field = b;
      }
    }
    return *this;
  }
  Binder& Dur(const char* key, Duration& field) {
    if (auto v = file_.Get(section_, key)) {
      if (auto d = ParseDurationField(*v))
        field = *d;
    }
    return *this;
  }

 private:
  const IniFile& file_;
  std::string section_;
};

// Keys are looked up by name, so a new setting has no effect until it is bound here, and a key
// that is not bound is passed over in silence.
void MapFile(const IniFile& f, Config& c) {
  Binder(f, "app")
      .Text("name", c.app.name)
      .Text("env", c.app.env)
      .Text("host", c.app.host)
      .Int("port", c.app.port)
      .Bool("debug", c.app.debug)
      .Text("trusted_proxies", c.app.trusted_proxies)
      .Int("max_conns_per_address", c.app.max_conns_per_address)
      .Int("body_min_rate", c.app.body_min_rate)
      .Int("body_rate_window", c.app.body_rate_window)
      .Text("metrics_allow", c.app.metrics_allow)
      .Text("cors_origins", c.app.cors_origins)
      .Int("cors_max_age", c.app.cors_max_age);
  Binder(f, "database")
      .Text("host", c.database.host)
      .Int("port", c.database.port)
      .Text("username", c.database.username)
      .Text("password", c.database.password)
      .Text("name", c.database.name)
      .Text("sslmode", c.database.ssl_mode)
      .Int("max_open_conns", c.database.max_open_conns)
      .Int("max_idle_conns", c.database.max_idle_conns)
      .Int("max_writes_per_store", c.database.max_writes_per_store)
      .Dur("conn_max_lifetime", c.database.conn_max_lifetime)
      .Text("replica_host", c.database.replica_host)
      .Int("replica_port", c.database.replica_port)
      .Dur("replica_max_lag", c.database.replica_max_lag);
  Binder(f, "redis")
      .Text("host", c.redis.host)
      .Int("port", c.redis.port)
      .Text("password", c.redis.password)
      .Int("db", c.redis.db)
      .Text("key_prefix", c.redis.key_prefix);
  Binder(f, "jwt")
      .Text("secret", c.jwt.secret)
      .Int("account_check_seconds", c.jwt.account_check_seconds);
  Binder(f, "upload")
      .Int("max_file_size", c.upload.max_file_size)
      .Text("allowed_extensions", c.upload.allowed_extensions)
      .Text("upload_path", c.upload.upload_path)
      .Text("base_url", c.upload.base_url)
      .Int("streams_per_address", c.upload.streams_per_address);
  // An empty listen turns the listener off: read as written, not as "keep the default".
  if (auto listen = f.Get("metrics", "listen"))
    c.metrics.listen = *listen;
  Binder(f, "rate_limit")
      .Int("requests_per_minute", c.rate_limit.requests_per_minute)
      .Int("store_requests_per_minute", c.rate_limit.store_requests_per_minute)
      .Int("store_burst", c.rate_limit.store_burst)
      .Int("member_requests_per_minute", c.rate_limit.member_requests_per_minute)
      .Int("member_burst", c.rate_limit.member_burst)
      .Int("auth_requests_per_minute", c.rate_limit.auth_requests_per_minute)
      .Int("failed_logins", c.rate_limit.failed_logins)
      .Dur("failed_login_window", c.rate_limit.failed_login_window)
      .Dur("login_lock", c.rate_limit.login_lock);
  Binder(f, "cloudinary")
      .Text("cloud_name", c.cloudinary.cloud_name)
      .Text("api_key", c.cloudinary.api_key)
      .Text("api_secret", c.cloudinary.api_secret)
      .Text("upload_preset", c.cloudinary.upload_preset)
      .Text("environment", c.cloudinary.environment);
  Binder(f, "mail")
      .Text("outbox_dir", c.mail.outbox_dir)
      .Text("from", c.mail.from)
      .Text("reset_url", c.mail.reset_url)
      .Text("invite_url", c.mail.invite_url)
      .Text("smtp_url", c.mail.smtp_url)
      .Text("smtp_username", c.mail.smtp_username)
      .Text("smtp_password", c.mail.smtp_password)
      .Bool("starttls", c.mail.starttls)
      .Bool("allow_insecure_auth", c.mail.allow_insecure_auth)
      .Text("ca_file", c.mail.ca_file)
      .Int("retry_initial_seconds", c.mail.retry_initial_seconds)
      .Int("invoice_sends_per_day", c.mail.invoice_sends_per_day);
  Binder(f, "fairness")
      .Int("searches_per_store", c.fairness.searches_per_store)
      .Int("reports_per_store", c.fairness.reports_per_store)
      .Int("exports_per_store", c.fairness.exports_per_store)
      .Int("exports_per_address", c.fairness.exports_per_address)
      .Int("imports_per_store", c.fairness.imports_per_store)
      .Int("renders_per_store", c.fairness.renders_per_store)
      .Dur("queue_wait", c.fairness.queue_wait)
      .Dur("search_timeout", c.fairness.search_timeout)
      .Dur("report_timeout", c.fairness.report_timeout)
      .Int("export_min_rate", c.fairness.export_min_rate)
      .Dur("export_rate_window", c.fairness.export_rate_window);
}

// What earlier builds read and did nothing with: refused at start, by name.
Result<> RefuseUnused(const IniFile& f) {
  struct Unused {
    const char* section;
    const char* key;  // nullptr: the whole section
    const char* why;
  };
  static constexpr Unused kUnused[] = {
      {"log", nullptr, "lines go to standard output as JSON; remove the section"},
      {"analytics", nullptr, "figures follow each store's time zone; remove the section"},
      {"jwt", "access_token_expiry", "access tokens last 24 hours; remove the key"},
      {"jwt", "refresh_token_expiry", "refresh tokens last 7 days; remove the key"},
      {"rate_limit", "burst", "the store's bucket is store_burst; see the README's limits"},
  };
  // The first match in table order ends the start, so a file with several retired settings reports
  // them one at a time. A whole-section entry matches on the section's presence, whatever keys it
  // holds.
  for (const auto& u : kUnused) {
    if (u.key == nullptr && f.HasSection(u.section))
      return Fail("[" + std::string(u.section) + "] is not used: " + u.why);
    if (u.key != nullptr && f.Get(u.section, u.key))
      return Fail("[" + std::string(u.section) + "] " + u.key + " is not used: " + u.why);
  }
  return {};
}

// The system's message for an error number, in lower case as in "no such file or directory".
std::string SystemMessage(int err) {
  std::string msg = std::strerror(err);
  // The cast to unsigned char matters because tolower is undefined for negative char values, which
  // a message in another language could contain.
  if (!msg.empty())
    msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return Fail("open " + path + ": " + SystemMessage(errno));
  std::ostringstream buf;
  // Inserting an empty file sets the fail bit on buf, not on in, so an empty file is returned as
  // an empty string rather than as an error.
  buf << in.rdbuf();
  if (in.bad())
    return Fail("read " + path + ": " + SystemMessage(errno));
  return buf.str();
}

// Writes one key='value' pair in libpq's connection string form. Quoting each value lets spaces
// and empty strings through, and the backslash keeps a quote from ending the value early: a'b\c
// becomes 'a\'b\\c'.
void AppendConnValue(std::string& out, const char* key, std::string_view value) {
  if (!out.empty())
    out += ' ';
  out += key;
  out += "='";
  for (const char c : value) {
    if (c == '\'' || c == '\\')
      out += '\\';
    out += c;
  }
  out += '\'';
}

}  // namespace

// Reads an optional sign, a base prefix and digits that must fit int64_t. "0x1F" gives 31 and
// "0b101" gives 5.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A leading zero alone also selects base 8: "05432" is 2842, and "08" is refused. A lone "0" is
  // too short for this branch and is read as decimal.
  if (s.size() >= 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
      case 'X':
        base = 16;
        s.remove_prefix(2);
        break;
      case 'o':
      case 'O':
        base = 8;
        s.remove_prefix(2);
        break;
      case 'b':
      case 'B':
        base = 2;
        s.remove_prefix(2);
        break;
      default:
        base = 8;
        s.remove_prefix(1);
    }
  }
  const auto magnitude = ParseUnsigned(s, base);
  if (!magnitude)
    return std::nullopt;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive: 9223372036854775808 is accepted
    // with a minus sign and refused without.
    if (*magnitude > kMax + 1)
      return std::nullopt;
    // Negating in unsigned arithmetic keeps the lowest int64_t value reachable; negating it as a
    // signed number would overflow.
    return static_cast<int64_t>(0 - *magnitude);
  }
  if (*magnitude > kMax)
    return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

std::optional<bool> ParseBool(std::string_view s) {
  // Spellings are matched exactly, without folding case, so "tRUE" is neither true nor false and
  // yields nullopt.
  static constexpr std::string_view kTrue[] = {"1",   "t",   "T", "TRUE", "true", "True", "YES",
                                               "yes", "Yes", "y", "ON",   "on",   "On"};
  static constexpr std::string_view kFalse[] = {"0",  "f",  "F", "FALSE", "false", "False", "NO",
                                                "no", "No", "n", "OFF",   "off",   "Off"};
  for (const auto t : kTrue) {
    if (s == t)
      return true;
  }
  for (const auto f : kFalse) {
    if (s == f)
      return false;
  }
  return std::nullopt;
}

// Adds up a run of number and unit pairs into nanoseconds: "1h30m" is 3,600,000,000,000 plus
// 1,800,000,000,000. One sign at the front covers the whole sum.
std::optional<Duration> ParseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Zero is the one value accepted without a unit.
  if (s == "0")
    return 0;
  if (s.empty())
    return std::nullopt;
  struct Unit {
    std::string_view name;
    uint64_t nanos;
  };
  static constexpr Unit kUnits[] = {{"ns", 1},
                                    {"us", 1000},
                                    {"\xC2\xB5s", 1000},
                                    {"\xCE\xBCs", 1000},
                                    {"ms", 1'000'000},
                                    {"s", 1'000'000'000},
                                    {"m", 60'000'000'000ULL},
                                    {"h", 3'600'000'000'000ULL}};
  // This is one more than the largest positive result, because the magnitude of the lowest
  // negative value must pass. The positive case is narrowed again at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    // Whole part, then an optional fraction; at least one digit in all.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Once the flag is set the loop still runs to the last digit; the unsigned wrap is harmless
      // because the value is then discarded.
      if (whole > (kLimit - 1) / 10)
        overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit)
        overflow = true;
    }
    if (overflow)
      return std::nullopt;
    const size_t whole_digits = i;
    uint64_t frac = 0;
    double scale = 1;
    size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++frac_digits) {
        // Digits past what the fraction can hold are consumed but not counted in frac, so a very
        // long fraction loses precision instead of failing.
        if (frac <= (std::numeric_limits<uint64_t>::max() - 9) / 10 && scale < 1e18) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    // ".5s" and "1.s" both pass; a unit with no digits, or a lone dot, does not.
    if (whole_digits == 0 && frac_digits == 0)
      return std::nullopt;
    // The unit runs to the next digit or dot, so "ms" is compared whole and never taken as "m". A
    // bare "30" leaves an empty unit, which matches nothing and is refused.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9'))
      ++u;
    const std::string_view unit_name = s.substr(i, u - i);
    const Unit* unit = nullptr;
    for (const auto& candidate : kUnits) {
      if (candidate.name == unit_name)
        unit = &candidate;
    }
    if (unit == nullptr)
      return std::nullopt;
    // Dividing first keeps the multiplication below from wrapping: 2562047h passes and 2562048h is
    // refused.
    if (whole > kLimit / unit->nanos)
      return std::nullopt;
    uint64_t v = whole * unit->nanos;
    if (frac > 0) {
      // For "1.5s", frac is 5 and scale is 10, which adds 500,000,000 to the whole second. The
      // cast truncates, so "0.5ns" adds nothing.
      v += static_cast<uint64_t>(static_cast<double>(frac) *
                                 (static_cast<double>(unit->nanos) / scale));
      if (v > kLimit)
        return std::nullopt;
    }
    total += v;
    if (total > kLimit)
      return std::nullopt;
    s.remove_prefix(u);
  }
  if (negative)
    return static_cast<Duration>(0 - total);
  if (total > kLimit - 1)
    return std::nullopt;
  return static_cast<Duration>(total);
}

// A value with units must be positive, so "0" and "-5s" give nullopt and Binder::Dur keeps the
// default. A plain integer falls through to ParseInt and counts as nanoseconds: "30" means 30 ns,
// not 30 seconds.
std::optional<Duration> ParseDurationField(std::string_view s) {
  if (auto d = ParseDuration(s)) {
    if (*d > 0)
      return d;
    return std::nullopt;
  }
  return ParseInt(s);
}

std::string DatabaseConfig::DSN() const {
  std::string dsn;
  AppendConnValue(dsn, "host", host);
  AppendConnValue(dsn, "port", std::to_string(port));
  AppendConnValue(dsn, "user", username);
  AppendConnValue(dsn, "password", password);
  AppendConnValue(dsn, "dbname", name);
  // libpq refuses an empty sslmode; left out, its default applies.
  if (!ssl_mode.empty())
    AppendConnValue(dsn, "sslmode", ssl_mode);
  return dsn;
}

// Works on a copy, so user, password, database name and sslmode are the primary's. A replica_port
// of zero or less means the primary's port. An empty replica_host is not checked here; the caller
// tests it first.
std::string DatabaseConfig::ReplicaDSN() const {
  DatabaseConfig replica = *this;
  replica.host = replica_host;
  if (replica_port > 0)
    replica.port = replica_port;
  return replica.DSN();
}

// An empty host means Redis is not in use, so its other settings are not examined.
Result<> RedisConfig::Validate() const {
  if (host.empty())
    return {};
  if (port < 1 || port > 65535)
    return Fail("[redis] port " + std::to_string(port) + " is out of range (1-65535)");
  if (db < 0)
    return Fail("[redis] db " + std::to_string(db) + " is negative");
  return {};
}

// Has three outcomes: an empty optional when the listener is off, an endpoint, or an error.
// Callers must test both the Result and the optional inside it.
Result<std::optional<MetricsConfig::Endpoint>> MetricsConfig::Address() const {
  if (listen.empty())
    return std::optional<Endpoint>{};
  const auto refused = [this] {
    return Fail("[metrics] listen: expected HOST:PORT ([ADDRESS]:PORT for IPv6), not \"" + listen +
                "\"");
  };
  std::string_view host, port;
  const std::string_view text = listen;
  if (text.front() == '[') {
    // For "[::1]:9090" the match is at index 4, so host is the 3 characters from index 1, "::1",
    // and port starts at index 6.
    const size_t close = text.find("]:");
    if (close == std::string_view::npos)
      return refused();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.find(':');
    // Exactly one colon is allowed without brackets. "::1:9090" is refused because the end of its
    // address would be ambiguous.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
      return refused();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto number = ParseInt(port);
  if (host.empty() || !number)
    return refused();
  if (*number < 1 || *number > 65535) {
    return Fail("[metrics] listen: port " + std::string(port) + " is out of range (1-65535)");
  }
  return std::optional<Endpoint>(Endpoint{.host = std::string(host), .port = *number});
}

// Returns 0 for an unset, empty or malformed variable, so callers cannot tell those from a real 0.
// Unlike ParseInt it reads decimal alone: "010" is 10.
int64_t GetEnvInt(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0')
    return 0;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(v, &end, 10);
  // strtoll skips leading white space by itself, hence the separate test of the first character.
  // Trailing text, as in "5432x", leaves end short of the terminator.
  if (errno != 0 || *end != '\0' || std::isspace(static_cast<unsigned char>(*v)))
    return 0;
  return n;
}

// The ports and the password follow opposite precedence: a positive port in the environment
// replaces the file's, whereas SMTP_PASSWORD is used when the file gives none.
void Config::OverrideFromEnv() {
  if (const int64_t port = GetEnvInt("DB_PORT"); port > 0)
    database.port = port;
  if (const int64_t port = GetEnvInt("APP_PORT"); port > 0)
    app.port = port;
  if (const char* env = std::getenv("SMTP_PASSWORD");
      mail.smtp_password.empty() && env != nullptr && *env != '\0') {
    mail.smtp_password = env;
  }
}

Result<Config> Parse(std::string_view text) {
  Config cfg;
  auto file = ParseIni(text);
  if (!file)
    return FailWrap("failed to load config", file.error());
  // Runs ahead of the mapping so that a retired setting stops the start instead of being silently
  // ignored.
  if (auto used = RefuseUnused(*file); !used)
    return Fail(used.error());
  MapFile(*file, cfg);
  // Must follow MapFile: earlier, the file's ports would overwrite the environment's, and the
  // password test would not yet see the file's value.
  cfg.OverrideFromEnv();
  return cfg;
}

Result<Config> Load(const std::string& path) {
  auto text = ReadFile(path);
  if (!text)
    return FailWrap("failed to load config", text.error());
  return Parse(*text);
}

// The file's secret wins over JWT_SECRET, and an empty value in either place counts as missing, so
// a successful result is never an empty key. The value is returned, not written back to cfg.
Result<std::string> TokenKey(const Config& cfg) {
  if (!cfg.jwt.secret.empty())
    return cfg.jwt.secret;
  if (const char* env = std::getenv("JWT_SECRET"); env != nullptr && *env != '\0') {
    return std::string(env);
  }
  return Fail(std::string("jwt secret is empty (set [jwt] secret or JWT_SECRET)"));
}

}  // namespace config
