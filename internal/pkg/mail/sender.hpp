#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/logger/logger.hpp"

namespace mail {

// How the sender reaches its relay and paces its work.
struct SenderOptions {
  std::string outbox_dir;
  std::string url;  // smtp://host:port or smtps://host:port, no user part
  std::string username, password;
  enum class Tls : uint8_t { kNone, kOpportunistic, kRequired, kImplicit } tls = Tls::kNone;
  std::string ca_file;
  std::chrono::seconds retry_initial{30};
  std::chrono::seconds retry_max{3600};
  std::chrono::seconds give_up{std::chrono::hours(48)};  // after a message was queued
  std::chrono::seconds keep_sent{std::chrono::hours(24 * 7)};

  // The options of the [mail] settings; none when smtp_url is empty. Fails on an outbox without
  // a valid from, on a URL that is not smtp:// or smtps:// with a host, on credentials in the
  // URL, and on credentials that would cross a connection without TLS while allow_insecure_auth
  // is off.
  static Result<std::optional<SenderOptions>> From(const config::MailConfig& cfg);
  // The relay as logs may show it: scheme, host and port.
  [[nodiscard]] std::string Relay() const { return url; }
};

// Delivers the outbox through the relay on a thread of its own, oldest message first. A message
// the relay takes moves to sent/ (pruned after keep_sent); one it refuses for good (5xx) moves to
// failed/ with the relay's reply beside it as <name>.reply; a temporary failure (4xx, no
// connection, time-out) is tried again after retry_initial, doubling up to retry_max, until
// give_up has passed since the message was queued, and then it fails too. A message is moved
// only after the relay took it: a crash in between sends it again (its Message-ID lets the
// receiver see that), it never loses it. New files in the outbox wake the sender at once.
class Sender {
 public:
  // Creates the folders, watches the outbox and starts the thread.
  static Result<std::unique_ptr<Sender>> Start(SenderOptions options, logger::Logger& log);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Ends a transfer under way (the message stays in the outbox) and joins the thread.
  void Stop();

 private:
  Sender(SenderOptions options, logger::Logger& log) : opts_(std::move(options)), log_(log) {}
  struct Pending {
    int attempts = 0;
    std::chrono::steady_clock::time_point next_try;
    // Handled, but the file could not be moved out of the outbox: never sent again by this
    // process (a restart sends it again, as after a crash).
    bool handled = false;
  };
  enum class Outcome : uint8_t { kSent, kTemporary, kPermanent, kStopped, kGone };
  struct Attempt {
    Outcome outcome = Outcome::kTemporary;
    std::string reply;  // the relay's last reply, or what went wrong
    // The failure concerns the relay or the session, not this message (no connection, TLS,
    // login): the messages after it are not tried in the same round.
    bool relay_wide = false;
  };

  void Run();
  // Tries every message that is due; returns the time until the next one is.
  std::chrono::milliseconds Round();
  Attempt Send(const std::string& path);
  // A file that cannot be moved is logged and marked handled.
  void Move(const std::string& name, const std::string& folder);
  void MoveToFailed(const std::string& name, const std::string& reply);
  void PruneSent();
  void LogCounts(size_t queued);

  SenderOptions opts_;
  logger::Logger& log_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int wake_fd_ = -1;    // eventfd: Stop
  int notify_fd_ = -1;  // inotify on the outbox
  std::map<std::string, Pending> pending_;
  std::optional<std::chrono::steady_clock::time_point> last_prune_;  // none before the first
  int64_t sent_ = 0, retried_ = 0, failed_ = 0;
};

}  // namespace mail
