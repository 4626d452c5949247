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
  std::string Name;
  std::string Env;
  std::string Host;
  int64_t Port = 8080;
  bool Debug = true;
  // Comma-separated addresses or CIDR ranges whose forwarding headers are believed.
  std::string TrustedProxies;
};

struct DatabaseConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string Name;
  std::string SSLMode;
  int64_t MaxOpenConns = 25;
  int64_t MaxIdleConns = 5;
  Duration ConnMaxLifetime = 5 * kMinute;

  // The libpq connection string; every value quoted, so spaces or quotes in it stay inside it.
  std::string DSN() const;
};

struct RedisConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Password;
  int64_t DB = 0;
  std::string KeyPrefix;
};

struct JWTConfig {
  std::string Secret;
  Duration AccessTokenExpiry = 24 * kHour;
  Duration RefreshTokenExpiry = 7 * 24 * kHour;
};

struct UploadConfig {
  int64_t MaxFileSize = 10485760;
  std::string AllowedExtensions = ".jpg,.jpeg,.png,.webp";
  std::string UploadPath;
  std::string BaseURL;
};

struct LogConfig {
  std::string Level;
  std::string Format;
  std::string Output;
};

struct AnalyticsConfig {
  Duration CacheDuration = 5 * kMinute;
  std::string DateFormat = "2006-01-02";
  std::string Timezone;
};

struct RateLimitConfig {
  int64_t RequestsPerMinute = 60;
  int64_t Burst = 10;
};

struct CloudinaryConfig {
  std::string CloudName;
  std::string APIKey;
  std::string APISecret;
  std::string UploadPreset;
  std::string Environment;
};

// Delivery of account e-mails (password reset) as .eml files in an outbox folder.
struct MailConfig {
  std::string OutboxDir;
  std::string From;
  std::string ResetURL;  // the reset token is appended to it
  bool Configured() const { return !OutboxDir.empty() && !ResetURL.empty(); }
};

struct Config {
  AppConfig App;
  DatabaseConfig Database;
  RedisConfig Redis;
  JWTConfig JWT;
  UploadConfig Upload;
  LogConfig Log;
  AnalyticsConfig Analytics;
  RateLimitConfig RateLimit;
  CloudinaryConfig Cloudinary;
  MailConfig Mail;

  // Applies DB_PORT and APP_PORT when they hold a positive integer.
  void overrideFromEnv();
};

// Defaults, then the file's values, then the environment overrides.
Result<Config> Load(const std::string& path);
// The configuration in INI text, with the same defaults and environment overrides as Load.
Result<Config> Parse(std::string_view text);

// The token key: [jwt] secret, else the JWT_SECRET environment variable; empty is an error.
Result<std::string> TokenKey(const Config& cfg);

// The integer value of an environment variable; 0 when it is absent or not a decimal integer.
int64_t getEnvInt(const char* name);

// Conversions of a value text by field type; none when the text does not convert.
std::optional<int64_t> ParseInt(std::string_view s);
std::optional<bool> ParseBool(std::string_view s);
std::optional<Duration> ParseDuration(std::string_view s);
// A duration field's value: a positive duration, or an integer taken as nanoseconds.
std::optional<Duration> ParseDurationField(std::string_view s);

}  // namespace config
