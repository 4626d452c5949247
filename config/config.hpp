#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/error.hpp"

namespace config {

using Duration = int64_t;  // nanoseconds
inline constexpr Duration kSecond = 1'000'000'000;
inline constexpr Duration kMinute = 60 * kSecond;
inline constexpr Duration kHour = 60 * kMinute;

struct AppConfig {
  std::string name;
  std::string env;
  std::string host;
  int64_t port = 8080;
  bool debug = true;
  // Comma-separated addresses or CIDR ranges whose forwarding headers are believed.
  std::string trusted_proxies;
  // Open connections one client address may hold (trusted proxies excepted); 0: no cap.
  int64_t max_conns_per_address = 64;
  // A request body must come at least body_min_rate bytes a second in every window of
  // body_rate_window seconds, or it is answered 408; 0: no least pace.
  int64_t body_min_rate = 4096;
  int64_t body_rate_window = 10;
  // Comma-separated addresses or CIDR ranges of the peers the metrics listener answers; anyone
  // else gets the not-found answer of an unknown path. Matched against the connection's own peer,
  // never a forwarding header: a scraper talks to the process directly.
  std::string metrics_allow = "127.0.0.1/32, ::1";
  // The origins whose pages may call the API from a browser, comma-separated
  // ("https://shop.example, http://localhost:3000"); empty or "*": any, without credentials.
  std::string cors_origins;
  // How long a browser may keep a preflight's answer (0-86400 seconds).
  int64_t cors_max_age = 600;
};

struct DatabaseConfig {
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string password;
  std::string name;
  std::string ssl_mode;
  int64_t max_open_conns = 25;
  int64_t max_idle_conns = 5;
  // Changes of one store in progress at once; more wait for one of these, not for the pool.
  int64_t max_writes_per_store = 4;
  Duration conn_max_lifetime = 5 * kMinute;
  // A streaming replica that takes the reads which may be a little behind (lists, reports, a
  // record's GET); empty: every statement goes to the primary. Same user, password, database.
  std::string replica_host;
  int64_t replica_port = 0;  // 0: the primary's port
  // A replica further behind than this is passed over until it catches up.
  Duration replica_max_lag = 5 * kSecond;

  // The libpq connection string; every value quoted, so spaces or quotes in it stay inside it.
  [[nodiscard]] std::string DSN() const;
  // The same for the replica.
  [[nodiscard]] std::string ReplicaDSN() const;
};

// With host set, the per-client rate limit lives in this Redis, shared by every instance that
// uses it with the same key prefix.
struct RedisConfig {
  std::string host;  // empty: each instance keeps its own limit
  int64_t port = 6379;
  std::string password;  // never written to a log
  int64_t db = 0;
  std::string key_prefix = "kovalta:";

  // A port a connection can use and a database number Redis can select; checked only with host
  // set, since the section is otherwise unused.
  [[nodiscard]] Result<> Validate() const;
};

struct JWTConfig {
  std::string secret;
  // How long the token check may trust what it last read of an account (its token generation,
  // active, deleted): the longest a closed account's or an old password's tokens still pass.
  // 0 reads the account on every request.
  int64_t account_check_seconds = 5;
};

struct UploadConfig {
  int64_t max_file_size = 10485760;
  std::string allowed_extensions = ".jpg,.jpeg,.png,.webp";
  std::string upload_path;
  std::string base_url;
  // Stored files one client address may be sent at once; more are answered 429 with
  // Retry-After. 0: no cap.
  int64_t streams_per_address = 8;
};

// The figures' own listener, apart from the API's port and so never behind a proxy in front of
// it.
struct MetricsConfig {
  // HOST:PORT ([ADDRESS]:PORT for an IPv6 address); empty: no listener.
  std::string listen = "127.0.0.1:9464";

  struct Endpoint {
    std::string host;
    int64_t port = 0;
  };
  // Where to listen; none when turned off; an error for a value that is no HOST:PORT.
  [[nodiscard]] Result<std::optional<Endpoint>> Address() const;
};

// The request limits; 0 turns one off.
struct RateLimitConfig {
  // Anonymous requests (every route without a token) of one client address in any rolling minute.
  int64_t requests_per_minute = 60;
  // Signed-in requests of one store: a bucket of store_burst refilled at this rate.
  int64_t store_requests_per_minute = 600;
  int64_t store_burst = 100;
  // Signed-in requests of one member of a store: a bucket of member_burst refilled at this rate,
  // taken before the store's, so one member's burst leaves the others their share.
  int64_t member_requests_per_minute = 300;
  int64_t member_burst = 50;
  // Requests to the account routes (log-in, sign-up, refresh, password reset) of one address in
  // any rolling minute, besides the anonymous limit.
  int64_t auth_requests_per_minute = 20;
  // Failed logins of one e-mail in failed_login_window; the next locks its logins for login_lock.
  int64_t failed_logins = 10;
  Duration failed_login_window = 15 * kMinute;
  Duration login_lock = 15 * kMinute;
};

struct CloudinaryConfig {
  std::string cloud_name;
  std::string api_key;
  std::string api_secret;
  std::string upload_preset;
  std::string environment;
};

// Account e-mails (password reset), low-stock alerts and invoices are written as .eml files into
// an outbox folder; with smtp_url set, a background sender hands them to that relay.
struct MailConfig {
  std::string outbox_dir;
  std::string from;
  std::string reset_url;   // the reset token is appended to it
  std::string invite_url;  // a staff invitation's token is appended to it
  std::string smtp_url;    // smtp://host:port or smtps://host:port; empty: the outbox only
  std::string smtp_username;
  std::string smtp_password;  // else the SMTP_PASSWORD environment variable
  // STARTTLS on an smtp:// relay: unset, used when the relay offers it on any port but 25;
  // true, required; false, never (then credentials need allow_insecure_auth).
  std::optional<bool> starttls;
  bool allow_insecure_auth = false;    // credentials may cross a connection without TLS
  std::string ca_file;                 // certificates to trust for the relay; empty: the system's
  int64_t retry_initial_seconds = 30;  // the first wait after a temporary failure, then doubled
  // Documents one store may mail in any 24 hours.
  int64_t invoice_sends_per_day = 50;
  [[nodiscard]] bool Configured() const { return !outbox_dir.empty() && !reset_url.empty(); }
};

// What one store may run at once of each expensive kind of request, and how long its searches
// and reports may take; the others wait in the store's own queue.
struct FairnessConfig {
  int64_t searches_per_store = 2;
  int64_t reports_per_store = 2;
  int64_t exports_per_store = 2;
  int64_t exports_per_address = 2;
  int64_t imports_per_store = 1;
  int64_t renders_per_store = 2;       // PDF reads and invoice mails
  Duration queue_wait = 10 * kSecond;  // past it a waiting request answers 503
  Duration search_timeout = 2 * kSecond;
  Duration report_timeout = 10 * kSecond;
  // A streamed answer's reader that takes less than export_min_rate bytes a second over a whole
  // export_rate_window is dropped.
  int64_t export_min_rate = 4096;
  Duration export_rate_window = 30 * kSecond;
};

struct Config {
  AppConfig app;
  DatabaseConfig database;
  RedisConfig redis;
  JWTConfig jwt;
  UploadConfig upload;
  RateLimitConfig rate_limit;
  CloudinaryConfig cloudinary;
  MailConfig mail;
  FairnessConfig fairness;
  MetricsConfig metrics;

  // Applies DB_PORT and APP_PORT when they hold a positive integer, and SMTP_PASSWORD when the
  // file names no SMTP password.
  void OverrideFromEnv();
};

// Defaults, then the file's values, then the environment overrides. A section or key the service
// reads for nothing ([log], [analytics], ...) is refused by name rather than passed over, so no
// one believes it set something.
Result<Config> Load(const std::string& path);
// The configuration in INI text, with the same defaults, refusals and environment overrides as
// Load.
Result<Config> Parse(std::string_view text);

// The token key: [jwt] secret, else the JWT_SECRET environment variable; empty is an error.
Result<std::string> TokenKey(const Config& cfg);

// The integer value of an environment variable; 0 when it is absent or not a decimal integer.
int64_t GetEnvInt(const char* name);

// Conversions of a value text by field type; none when the text does not convert.
std::optional<int64_t> ParseInt(std::string_view s);
std::optional<bool> ParseBool(std::string_view s);
std::optional<Duration> ParseDuration(std::string_view s);
// A duration field's value: a positive duration, or an integer taken as nanoseconds.
std::optional<Duration> ParseDurationField(std::string_view s);

}  // namespace config
