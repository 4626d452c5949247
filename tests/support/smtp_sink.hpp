#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace testing_support {

// A real SMTP server on 127.0.0.1 (aiosmtpd, tests/support/smtp_sink.py) that keeps what it
// accepts: each message as the sink's parser reads it (envelope, TLS, login, decoded headers and
// parts, attachments saved beside it).
class SmtpSink {
 public:
  struct Options {
    std::string refuse{};       // reply codes for the first attempts, in turn: "451,451", "550"
    std::string cert{}, key{};  // STARTTLS, required, with this certificate
    bool smtps = false;         // with cert: TLS from the first byte instead
    std::string auth{};         // "user:password" the sink accepts (only under TLS)
  };
  SmtpSink(int port, const Options& options);
  explicit SmtpSink(int port) : SmtpSink(port, Options{}) {}
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  // The accepted messages in order of arrival.
  [[nodiscard]] std::vector<boost::json::value> Messages() const;
  [[nodiscard]] bool WaitForMessages(
      size_t n, std::chrono::milliseconds within = std::chrono::seconds(60)) const;
  // One line per refused attempt: "<code> <recipients>".
  [[nodiscard]] std::vector<std::string> Refused() const;
  [[nodiscard]] const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  int pid_ = -1;
};

// The decoded value of a message's header (first of that name, any letter case); empty if none.
std::string Header(const boost::json::value& message, const std::string& name);
// How many headers of that name the message has.
size_t HeaderCount(const boost::json::value& message, const std::string& name);
// The parts of one content type ("text/plain").
std::vector<boost::json::object> Parts(const boost::json::value& message, const std::string& type);

}  // namespace testing_support
