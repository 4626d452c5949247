#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "tests/support/pg.hpp"
#include "tests/support/process.hpp"

namespace testing_support {

// The real server binary on a fresh database, started once per test suite.
class ApiServer {
 public:
  // extraConfig is appended to the generated config.yaml.
  explicit ApiServer(const std::string& extra_config = "",
                     const std::map<std::string, std::string>& env = {});
  // The server on a database of another cluster (one a test may stop and start).
  ApiServer(const PgServer& server, const std::string& db_name,
            const std::string& extra_config = "");
  ~ApiServer();

  struct Reply {
    int status = 0;
    std::string body;
    boost::json::value json;  // null when the body is not JSON
    std::string head;
    bool truncated = false;  // a chunked body cut off before its end
  };
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& token = "", const std::map<std::string, std::string>& headers = {});

  // Signs up and logs in a fresh user; returns the login data object.
  boost::json::object SignUpAndLogin(const std::string& email,
                                     const std::string& password = "password123");
  // A fresh user with a store set up; returns a token that carries the store.
  std::string MerchantToken(const std::string& email, const std::string& store_name);

  [[nodiscard]] const std::string& Dir() const { return dir_; }
  [[nodiscard]] int Port() const { return port_; }
  // The port of the metrics listener ([metrics] listen on 127.0.0.1, a free port of its own).
  [[nodiscard]] int MetricsPort() const { return metrics_port_; }
  // GET /metrics on the metrics listener, from source (127.0.0.1: the default allow list).
  [[nodiscard]] HttpReply Scrape(const std::string& source = "127.0.0.1") const;
  ServerProcess& Process() { return *process_; }
  // The database this server made for itself; one started on a database it was handed has none.
  TestDatabase& Database() {
    if (!db_)
      throw std::logic_error("the test server has no database");
    return *db_;
  }
  // Kills the process without warning (SIGKILL) and starts a new one on the same database.
  void KillAndRestart();

 private:
  void Start(const PgServer& server, const std::string& db_name, const std::string& extra_config,
             const std::map<std::string, std::string>& env);
  void Launch(const std::map<std::string, std::string>& env);

  std::optional<TestDatabase> db_;
  std::string dir_;
  int port_ = 0;
  int metrics_port_ = 0;
  std::unique_ptr<ServerProcess> process_;
};

// Members of a JSON object by path ("data.user.email"); null when missing.
const boost::json::value& At(const boost::json::value& v, const std::string& path);
std::string Str(const boost::json::value& v, const std::string& path);
// The claims object of a token.
boost::json::object TokenClaims(const std::string& token);

// The .eml files of a mail outbox folder.
std::vector<std::string> OutboxFiles(const std::string& dir);

// Polls cond every 50 ms until it holds or the time is up.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (cond())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

}  // namespace testing_support
