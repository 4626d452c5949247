/*
 * Runs the API server as a child process in a temporary folder and sends it HTTP requests for the
 * tests. Construction goes through Start, which picks ports and writes the config, and then
 * Launch, which waits for the server to answer; KillAndRestart repeats only Launch, so folder,
 * ports and database stay the same. Call adds headers, picks a source address, parses the answer
 * and may record it. The login helpers build on Call, and the free functions read values from
 * JSON, tokens and an outbox folder.
 */
#include "tests/support/api.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "pkg/jwt/jwt.hpp"

namespace testing_support {

ApiServer::ApiServer(const std::string& extra_config,
                     const std::map<std::string, std::string>& env) {
  // Only this constructor fills db_; after the other one Database() throws.
  db_.emplace();
  Start(db_->Server(), db_->Name(), extra_config, env);
}

ApiServer::ApiServer(const PgServer& server, const std::string& db_name,
                     const std::string& extra_config) {
  Start(server, db_name, extra_config, {});
}

void ApiServer::Start(const PgServer& s, const std::string& db_name,
                      const std::string& extra_config,
                      const std::map<std::string, std::string>& env) {
  dir_ = MakeTempDir();
  port_ = FreePort();
  // FreePort has let go of its port by the time it returns, so a second call may give the same
  // number. The two listeners need different ones.
  do {
    metrics_port_ = FreePort();
  } while (metrics_port_ == port_);
  // The server is started without arguments and with dir_ as its working directory, so its ports
  // and database are passed in this file.
  WriteFile(dir_ + "/config.yaml",
            "[app]\nhost = 127.0.0.1\nport = " + std::to_string(port_) +
                "\ndebug = false\nenv = production\n[database]\nhost = " + s.host +
                "\nport = " + s.port + "\nusername = " + s.user + "\npassword = `" + s.password +
                "`\nname = " + db_name + "\nsslmode = disable\n[jwt]\nsecret = api-test-key\n" +
                // Suites send hundreds of requests for one store in moments: its bucket is
                // made roomy here, and a suite that tests it sets its own figures after.
                "[rate_limit]\nstore_requests_per_minute = 600000\nstore_burst = 100000\n" +
                "member_requests_per_minute = 600000\nmember_burst = 100000\n" +
                "[metrics]\nlisten = 127.0.0.1:" + std::to_string(metrics_port_) + "\n" +
                extra_config);
  Launch(env);
}

void ApiServer::Launch(const std::map<std::string, std::string>& env) {
  process_ = std::make_unique<ServerProcess>(dir_, env);
  if (!process_->WaitForStdout("Starting Kovalta API server"))
    throw std::runtime_error("server did not start: " + process_->Stderr());
  // The start message does not prove that the port answers yet, so /health is tried up to 200
  // times with 25 ms pauses, about five seconds of waiting. Status 0 means that no answer came;
  // any other status ends the wait.
  for (int i = 0; i < 200 && Send(port_, "GET", "/health").status == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

HttpReply ApiServer::Scrape(const std::string& source) const {
  return Send(metrics_port_, "GET", "/metrics", "", {}, source);
}

void ApiServer::KillAndRestart() {
  process_->Signal(SIGKILL);
  // The old process must be gone before the new one starts, because both use the same ports. The
  // new one gets the test's environment without the additions given to the constructor.
  process_->WaitExit();
  process_.reset();
  Launch({});
}

ApiServer::~ApiServer() {
  // SIGTERM lets the server end by itself. If it outlasts the wait, the destructor of process_
  // kills it. Members are destroyed in reverse order, so db_ goes last and its database is dropped
  // after the process is gone.
  process_->Signal(SIGTERM);
  process_->WaitExit();
}

namespace {

// With KOVALTA_RECORD_ANSWERS naming a folder, every answer the API tests get is written there
// (one JSON line per answer, a file per test process), to be checked against the API document
// once every test has run.
void Record(const std::string& method, const std::string& target, const HttpReply& r,
            const boost::json::value& body) {
  // Read once per test process; unset or empty turns recording off.
  static const char* const kDir = std::getenv("KOVALTA_RECORD_ANSWERS");
  if (kDir == nullptr || *kDir == '\0' || r.status == 0)
    return;
  boost::json::object line{{"method", method},
                           {"path", target.substr(0, target.find('?'))},
                           {"status", r.status},
                           {"content_type", r.Header("Content-Type")}};
  // A body that is not JSON leaves this key out, as does a JSON null.
  if (!body.is_null())
    line["body"] = body;
  const std::string text = boost::json::serialize(line) + "\n";
  const std::string file = std::string(kDir) + "/answers-" + std::to_string(getpid()) + ".jsonl";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::runtime_error("cannot record answers in " + file);
  // The line goes out in one write to a file opened for appending, so that calls from several
  // threads each add a whole line. A short write counts as a failure.
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!whole)
    throw std::runtime_error("cannot record answers in " + file);
}

}  // namespace

ApiServer::Reply ApiServer::Call(const std::string& method, const std::string& path,
                                 const std::string& body, const std::string& token,
                                 const std::map<std::string, std::string>& headers) {
  // A token replaces an Authorization header from the caller, while a Content-Type from the caller
  // is kept.
  auto all = headers;
  if (!token.empty())
    all["Authorization"] = "Bearer " + token;
  if (!body.empty() && !all.count("Content-Type"))
    all["Content-Type"] = "application/json";
  // Each call comes from its own loopback address, so the per-client rate limit stays out of the
  // way.
  static std::atomic<unsigned> next{0};
  const unsigned n = next++ % 60000;
  const std::string source =
      "127.0." + std::to_string(1 + n / 250) + "." + std::to_string(2 + n % 250);
  const auto r = Send(port_, method, path, body, all, source);
  Reply out{r.status, r.body, nullptr, r.head, r.truncated};
  boost::system::error_code ec;
  // With an error code, parse does not throw on an empty or non-JSON body, and out.json stays
  // null.
  auto parsed = boost::json::parse(r.body, ec);
  if (!ec)
    out.json = std::move(parsed);
  Record(method, path, r, out.json);
  return out;
}

boost::json::object ApiServer::SignUpAndLogin(const std::string& email,
                                              const std::string& password) {
  // The values are pasted in unescaped, so they must not contain quotes or backslashes.
  const std::string creds = R"({"email":")" + email + R"(","password":")" + password + R"("})";
  const auto signup = Call("POST", "/api/v1/auth/signup", creds);
  if (signup.status != 201)
    throw std::runtime_error("signup failed: " + signup.body);
  const auto login = Call("POST", "/api/v1/auth/login", creds);
  if (login.status != 200)
    throw std::runtime_error("login failed: " + login.body);
  return login.json.at("data").as_object();
}

std::string ApiServer::MerchantToken(const std::string& email, const std::string& store_name) {
  const auto login = SignUpAndLogin(email);
  const std::string token(login.at("access_token").as_string());
  const auto setup = Call("POST", "/api/v1/setup/store",
                          R"({"name":")" + store_name + R"(","currency":"NGN"})", token);
  if (setup.status != 201)
    throw std::runtime_error("setup failed: " + setup.body);
  // The first token was issued before the store existed, so a second login is needed for one that
  // carries it. The password repeats the default of SignUpAndLogin.
  const auto again = Call("POST", "/api/v1/auth/login",
                          R"({"email":")" + email + R"(","password":"password123"})");
  return std::string(again.json.at("data").at("access_token").as_string());
}

// The result refers into v, or to a shared null that lives as long as the process, so v must
// outlive it.
const boost::json::value& At(const boost::json::value& v, const std::string& path) {
  static const boost::json::value kNull;
  const boost::json::value* cur = &v;
  size_t start = 0;
  // start may equal the length: an empty path or a trailing dot looks up the empty key.
  while (start <= path.size()) {
    const size_t dot = path.find('.', start);
    const std::string key =
        path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // A number steps into an array ("data.0.id").
    if (cur->is_array() && !key.empty() &&
        key.find_first_not_of("0123456789") == std::string::npos) {
      const size_t index = std::stoul(key);
      if (index >= cur->as_array().size())
        return kNull;
      cur = &cur->as_array()[index];
    } else {
      // A word used on an array ends here as null too, while a number used on an object is looked
      // up as a member name.
      if (!cur->is_object())
        return kNull;
      const auto* next = cur->as_object().if_contains(key);
      if (next == nullptr)
        return kNull;
      cur = next;
    }
    if (dot == std::string::npos)
      break;
    start = dot + 1;
  }
  return *cur;
}

// Gives an empty string for a missing value and for one that is not a string, such as a number.
std::string Str(const boost::json::value& v, const std::string& path) {
  const auto& x = At(v, path);
  return x.is_string() ? std::string(x.as_string()) : "";
}

boost::json::object TokenClaims(const std::string& token) {
  // The claims are the second part between dots: for aa.bb.cc, a is 2 and b is 5, so two
  // characters are taken from position 3.
  const size_t a = token.find('.'), b = token.find('.', a + 1);
  return boost::json::parse(*jwt::Base64URLDecode(token.substr(a + 1, b - a - 1))).as_object();
}

// A folder that cannot be opened gives an empty list. The order is the one readdir yields, which
// is not sorted.
std::vector<std::string> OutboxFiles(const std::string& dir) {
  std::vector<std::string> files;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 4 && name.ends_with(".eml"))
        files.push_back(std::string(dir).append("/").append(name));
    }
    closedir(d);
  }
  return files;
}

}  // namespace testing_support
