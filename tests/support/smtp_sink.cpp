/*
 * Runs the Python SMTP sink as a child process and reads back what it leaves in a temporary
 * directory. The constructor turns the options into arguments and waits for a file named ready;
 * from then on parent and child share just that directory, with accepted messages in 1.json,
 * 2.json and so on, and refusals in refused.log. The free functions pick headers and parts out of
 * the parsed JSON. The destructor stops the child before deleting the directory, so read the
 * results while the object lives.
 */
#include "tests/support/smtp_sink.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/json/parse.hpp>

#include "tests/support/process.hpp"

namespace testing_support {
namespace {

bool SameLetters(const std::string& a, const std::string& b) {
  // Sizes are compared first so that std::equal cannot run past the end of b. The casts matter
  // because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

SmtpSink::SmtpSink(int port, const Options& options) : dir_(MakeTempDir()) {
  // Debian's own interpreter, which has the packaged aiosmtpd.
  const std::string script = std::string(KOVALTA_SOURCE_DIR) + "/tests/support/smtp_sink.py";
  std::vector<std::string> args = {"/usr/bin/python3",   script,  "--port",
                                   std::to_string(port), "--dir", dir_};
  if (!options.refuse.empty())
    args.insert(args.end(), {"--refuse", options.refuse});
  // The key travels with the certificate; a key given without a certificate is ignored.
  if (!options.cert.empty())
    args.insert(args.end(), {"--cert", options.cert, "--key", options.key});
  if (options.smtps)
    args.emplace_back("--smtps");
  if (!options.auth.empty())
    args.insert(args.end(), {"--auth", options.auth});
  const std::string log = dir_ + "/.sink.log";
  pid_ = SpawnLogged(std::move(args), log, LogMode::kTruncate);
  // Waits up to about 20 seconds (400 times 50 ms) for the ready file, and stops early with the
  // log if the child has exited.
  for (int i = 0; i < 400 && !std::filesystem::exists(dir_ + "/ready"); ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("smtp sink exited: " + ReadFile(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!std::filesystem::exists(dir_ + "/ready"))
    throw std::runtime_error("smtp sink did not start: " + ReadFile(log));
}

SmtpSink::~SmtpSink() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) != pid_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Signal 0 merely tests whether the pid exists. It fails once the loop has reaped the child;
    // if it succeeds after some 5 seconds, the child is killed and reaped here.
    if (kill(pid_, 0) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::filesystem::remove_all(dir_);
}

std::vector<boost::json::value> SmtpSink::Messages() const {
  std::vector<boost::json::value> out;
  // Counts up from 1 and stops at the first missing number: with 1.json, 2.json and 4.json
  // present, two messages are returned.
  for (int n = 1; std::filesystem::exists(dir_ + "/" + std::to_string(n) + ".json"); ++n)
    out.push_back(boost::json::parse(ReadFile(dir_ + "/" + std::to_string(n) + ".json")));
  return out;
}

bool SmtpSink::WaitForMessages(size_t n, std::chrono::milliseconds within) const {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    // Looks for the nth file alone, so n starts at 1 and further messages do not matter.
    if (std::filesystem::exists(dir_ + "/" + std::to_string(n) + ".json"))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look after the deadline, which also gives a zero time-out a single check.
  return std::filesystem::exists(dir_ + "/" + std::to_string(n) + ".json");
}

std::vector<std::string> SmtpSink::Refused() const {
  std::vector<std::string> out;
  // No log file means no refusals, giving an empty list.
  if (!std::filesystem::exists(dir_ + "/refused.log"))
    return out;
  std::istringstream in(ReadFile(dir_ + "/refused.log"));
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

std::string Header(const boost::json::value& message, const std::string& name) {
  // Each header is a name and value pair, kept in a list rather than a map so that repeated names
  // survive for HeaderCount.
  for (const auto& h : message.at("headers").as_array()) {
    if (SameLetters(std::string(h.at(0).as_string()), name))
      return std::string(h.at(1).as_string());
  }
  return "";
}

size_t HeaderCount(const boost::json::value& message, const std::string& name) {
  size_t n = 0;
  for (const auto& h : message.at("headers").as_array())
    n += SameLetters(std::string(h.at(0).as_string()), name) ? 1 : 0;
  return n;
}

std::vector<boost::json::object> Parts(const boost::json::value& message, const std::string& type) {
  std::vector<boost::json::object> out;
  for (const auto& p : message.at("parts").as_array()) {
    // The type must match exactly, letter case included, unlike header names. Matching parts are
    // copied, so the result does not depend on message.
    if (p.at("content_type").as_string() == type)
      out.push_back(p.as_object());
  }
  return out;
}

}  // namespace testing_support
