#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <thread>

#include "tests/support/pg.hpp"
#include "tests/support/process.hpp"

namespace {

using testing_support::FreePort;
using testing_support::MakeTempDir;
using testing_support::Send;
using testing_support::ServerProcess;
using testing_support::WriteFile;

std::string Config(const testing_support::TestDatabase& db, int port, const std::string& extra = "",
                   const std::string& db_port = "") {
  const auto& s = db.Server();
  // The metrics listener on a port of its own, first, so that extra may name another.
  return "[metrics]\nlisten = 127.0.0.1:" + std::to_string(FreePort()) +
         "\n[app]\nhost = 127.0.0.1\nport = " + std::to_string(port) + "\ndebug = false\n" + extra +
         "\n[database]\nhost = " + s.host + "\nport = " + (db_port.empty() ? s.port : db_port) +
         "\nusername = " + s.user + "\npassword = `" + s.password + "`\nname = " + db.Name() +
         "\nsslmode = disable\n[jwt]\nsecret = test-secret\n";
}

const std::regex kPlainFatal(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to [^\n]*\n$)");

// Starts the server with extra configuration (after [app]'s keys: keys of [app], or sections
// of their own) and expects it to stop at once with the one plain line
// "Failed to load configuration: <error>"; returns what it wrote to standard error.
std::string RefusedConfiguration(const testing_support::TestDatabase& db, const std::string& extra,
                                 const std::string& error) {
  SCOPED_TRACE(extra);
  const auto dir = MakeTempDir();
  WriteFile(dir + "/config.yaml", Config(db, FreePort(), extra));
  ServerProcess p(dir);
  EXPECT_EQ(p.WaitExit(), 1);
  const std::string err = p.Stderr();
  EXPECT_TRUE(std::regex_match(err, kPlainFatal)) << err;
  EXPECT_NE(err.find("Failed to load configuration: " + error + "\n"), std::string::npos) << err;
  return err;
}

TEST(Startup, MissingConfigurationIsFatal) {
  const auto dir = MakeTempDir();
  ServerProcess p(dir);
  ASSERT_EQ(p.WaitExit(), 1);
  EXPECT_TRUE(std::regex_match(p.Stderr(), kPlainFatal)) << p.Stderr();
  EXPECT_NE(
      p.Stderr().find("Failed to load configuration: failed to load config: open config.yaml: "
                      "no such file or directory"),
      std::string::npos)
      << p.Stderr();
}

TEST(Startup, EmptyTokenKeyIsFatal) {
  testing_support::TestDatabase db;
  const auto dir = MakeTempDir();
  std::string cfg = Config(db, FreePort());
  cfg.replace(cfg.find("secret = test-secret"), 20, "secret =");
  WriteFile(dir + "/config.yaml", cfg);
  ServerProcess p(dir, {{"JWT_SECRET", ""}});
  ASSERT_EQ(p.WaitExit(), 1);
  EXPECT_NE(
      p.Stderr().find(
          "Failed to load configuration: jwt secret is empty (set [jwt] secret or JWT_SECRET)\n"),
      std::string::npos)
      << p.Stderr();

  // The environment supplies the key when the file does not.
  const int port = FreePort();
  cfg = Config(db, port);
  cfg.replace(cfg.find("secret = test-secret"), 20, "secret =");
  WriteFile(dir + "/config.yaml", cfg);
  ServerProcess with_env(dir, {{"JWT_SECRET", "from-env"}});
  EXPECT_TRUE(with_env.WaitForStdout("Starting Kovalta API server")) << with_env.Stderr();
}

TEST(Startup, UnusableRedisSettingsAreFatal) {
  testing_support::TestDatabase db;
  struct Case {
    const char* section;
    const char* message;
  } cases[] = {
      {"port = 70000", "[redis] port 70000 is out of range (1-65535)"},
      {"db = -2", "[redis] db -2 is negative"},
  };
  for (const auto& c : cases)
    RefusedConfiguration(db, std::string("[redis]\nhost = 127.0.0.1\n") + c.section, c.message);
}

TEST(Startup, DatabaseDownIsFatalBeforeListening) {
  testing_support::TestDatabase db;
  const auto dir = MakeTempDir();
  const int port = FreePort();
  WriteFile(dir + "/config.yaml", Config(db, port, "", std::to_string(FreePort())));
  ServerProcess p(dir);
  ASSERT_EQ(p.WaitExit(), 1);
  EXPECT_TRUE(std::regex_match(p.Stderr(), kPlainFatal)) << p.Stderr();
  EXPECT_NE(p.Stderr().find("Failed to connect to database: failed to connect to database: "),
            std::string::npos)
      << p.Stderr();
  EXPECT_EQ(p.Stdout().find("Starting"), std::string::npos);
}

TEST(Startup, PortInUseIsFatalAfterTheBanner) {
  testing_support::TestDatabase db;
  const auto dir = MakeTempDir();
  // Hold the port.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  WriteFile(dir + "/config.yaml", Config(db, port));
  ServerProcess p(dir);
  ASSERT_EQ(p.WaitExit(), 1);
  close(fd);
  const std::string out = p.Stdout();
  const std::string where = "127.0.0.1:" + std::to_string(port);
  const size_t banner = out.find("\"message\":\"Starting Kovalta API server on " + where + "\"");
  const size_t fatal =
      out.find("\"level\":\"FATAL\",\"message\":\"Failed to start server: listen tcp " + where +
               ": bind: address already in use\"");
  ASSERT_NE(banner, std::string::npos) << out;
  ASSERT_NE(fatal, std::string::npos) << out;
  EXPECT_LT(banner, fatal);
}

TEST(Startup, ServesAndShutsDownGracefullyWithARequestInFlight) {
  testing_support::TestDatabase db;
  const auto dir = MakeTempDir();
  const int port = FreePort();
  WriteFile(dir + "/config.yaml", Config(db, port, "env = production"));
  ServerProcess p(dir);
  ASSERT_TRUE(p.WaitForStdout("Starting Kovalta API server")) << p.Stderr();

  // The start-up lines, in order.
  const std::vector<std::string> lines = {
      "Database connection established successfully",
      "Running database migrations...",
      "Applied migration 0001_initial_schema",
      "Database migrations completed successfully",
      "Cloudinary not configured - file uploads will be limited",
      "Starting Kovalta API server on 127.0.0.1:" + std::to_string(port)};
  size_t at = 0;
  std::string out = p.Stdout();
  for (const auto& l : lines) {
    const size_t found = out.find("\"message\":\"" + l + "\"", at);
    ASSERT_NE(found, std::string::npos) << l << "\n" << out;
    at = found;
  }

  // Unknown paths answer the plain 404 (once the listener is up).
  testing_support::HttpReply reply;
  for (int i = 0; i < 100 && reply.status == 0; ++i) {
    reply = Send(port, "GET", "/nothing");
    if (reply.status == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "404 page not found");
  EXPECT_EQ(reply.Header("Content-Type"), "text/plain");

  // A request whose head has started arriving is in flight: shutdown waits for it, and a second
  // signal changes nothing.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string head = "GET /in-flight HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.WaitForStdout("Shutting down server..."));
  p.Signal(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(p.WaitExit(std::chrono::milliseconds(10)), std::nullopt);
  ASSERT_EQ(send(fd, "\r\n", 2, 0), 2);
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
    answer.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;

  ASSERT_EQ(p.WaitExit(), 0) << p.Stderr();
  EXPECT_NE(p.Stdout().find("\"message\":\"Server exited properly\""), std::string::npos);
  // With debug off and in release mode, every line on standard output is a JSON log line.
  std::istringstream all(p.Stdout());
  for (std::string line; std::getline(all, line);)
    EXPECT_EQ(line.rfind("{\"timestamp\":", 0), 0u) << line;
}

TEST(Startup, DebugModeLogsStatementsAndOversizedBodiesAreRefused) {
  testing_support::TestDatabase db;
  const auto dir = MakeTempDir();
  const int port = FreePort();
  std::string cfg = Config(db, port, "", "") + "[upload]\nmax_file_size = 1000\n";
  cfg.replace(cfg.find("debug = false"), 13, "debug = true");
  WriteFile(dir + "/config.yaml", cfg);
  ServerProcess p(dir);
  ASSERT_TRUE(p.WaitForStdout("Starting Kovalta API server")) << p.Stderr();
  EXPECT_NE(p.Stdout().find("CREATE TABLE users ("), std::string::npos);
  // Outside production the router lists its routes.
  EXPECT_NE(p.Stdout().find("/health"), std::string::npos);

  testing_support::HttpReply reply;
  for (int i = 0; i < 100 && reply.status == 0; ++i) {
    reply = testing_support::SendRaw(
        port, "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n");
    if (reply.status == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(reply.status, 413);
  p.Signal(SIGINT);
  EXPECT_EQ(p.WaitExit(), 0);
}

// A database of a build before numbered migrations is adopted at the first start only; a
// migration edited after it was applied stops the next start before it serves.
TEST(Startup, AdoptsAnEarlierDatabaseOnceAndRefusesAnEditedMigration) {
  testing_support::TestDatabase db;
  db.Query(R"(
CREATE TABLE users (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  email text NOT NULL,
  password_hash text NOT NULL
))");
  db.Query("INSERT INTO users (email, password_hash) VALUES ('a@b.co', 'x')");
  // A directory of its own for each start: a process's output files are truncated only once it
  // runs, so a shared one could still show the previous start's lines.
  const auto start = [&](int port) {
    const auto dir = MakeTempDir();
    WriteFile(dir + "/config.yaml", Config(db, port));
    return std::make_unique<ServerProcess>(dir);
  };

  auto first = start(FreePort());
  ASSERT_TRUE(first->WaitForStdout("Starting Kovalta API server")) << first->Stderr();
  const std::string adopted =
      "\"message\":\"Adopted the existing database schema as migration 0001_initial_schema (";
  EXPECT_NE(first->Stdout().find(adopted), std::string::npos) << first->Stdout();
  EXPECT_EQ(first->Stdout().find("Applied migration 0001"), std::string::npos) << first->Stdout();
  first->Signal(SIGINT);
  ASSERT_EQ(first->WaitExit(), 0);
  EXPECT_EQ(db.Query("SELECT count(*) FROM users").Text(0, 0), "1");

  auto second = start(FreePort());
  ASSERT_TRUE(second->WaitForStdout("Starting Kovalta API server")) << second->Stderr();
  EXPECT_EQ(second->Stdout().find("Adopted"), std::string::npos) << second->Stdout();
  EXPECT_EQ(second->Stdout().find("Applied migration"), std::string::npos) << second->Stdout();
  second->Signal(SIGINT);
  ASSERT_EQ(second->WaitExit(), 0);

  db.Query("UPDATE schema_migrations SET checksum = repeat('0', 64) WHERE version = 1");
  auto third = start(FreePort());
  ASSERT_EQ(third->WaitExit(), 1);
  EXPECT_TRUE(std::regex_match(third->Stderr(), kPlainFatal)) << third->Stderr();
  EXPECT_NE(third->Stderr().find("Failed to run migrations: failed to run migrations: migration "
                                 "0001_initial_schema was edited after it was applied"),
            std::string::npos)
      << third->Stderr();
  EXPECT_EQ(third->Stdout().find("Starting"), std::string::npos);
}

// The metrics listener's address must be HOST:PORT; one that is not stops the start, and so does
// one that cannot be bound (here, a port another listener holds), before the API serves.
TEST(Startup, UnusableMetricsListenerIsFatal) {
  testing_support::TestDatabase db;
  struct Case {
    const char* listen;
    const char* error;
  } cases[] = {
      {"9464", R"([metrics] listen: expected HOST:PORT ([ADDRESS]:PORT for IPv6), not "9464")"},
      {":9464", R"([metrics] listen: expected HOST:PORT ([ADDRESS]:PORT for IPv6), not ":9464")"},
      {"::1:9464",
       R"([metrics] listen: expected HOST:PORT ([ADDRESS]:PORT for IPv6), not "::1:9464")"},
      {"127.0.0.1:metrics",
       R"([metrics] listen: expected HOST:PORT ([ADDRESS]:PORT for IPv6), not "127.0.0.1:metrics")"},
      {"127.0.0.1:70000", "[metrics] listen: port 70000 is out of range (1-65535)"},
  };
  for (const Case& c : cases)
    RefusedConfiguration(db, std::string("[metrics]\nlisten = ") + c.listen, c.error);

  // A port held by a listener of this test.
  const int held = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(held, 1), 0);
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string taken = std::to_string(ntohs(addr.sin_port));
  const auto dir = MakeTempDir();
  WriteFile(dir + "/config.yaml", Config(db, FreePort(), "[metrics]\nlisten = 127.0.0.1:" + taken));
  ServerProcess p(dir);
  EXPECT_EQ(p.WaitExit(), 1);
  close(held);
  EXPECT_NE(p.Stdout().find("Failed to start the metrics listener: listen tcp 127.0.0.1:" + taken +
                            ": bind: address already in use"),
            std::string::npos)
      << p.Stdout() << p.Stderr();
  EXPECT_EQ(p.Stdout().find("Starting Kovalta API server"), std::string::npos);
}

// An address list with an entry that is neither an address nor a range stops the start, naming
// the key: a typo shows at once, not as a scraper refused or a proxy not believed.
TEST(Startup, UnusableAddressListsAreFatal) {
  testing_support::TestDatabase db;
  struct Case {
    const char* app;
    const char* error;
  } cases[] = {
      {"metrics_allow = 127.0.0.1, localhost",
       "[app] metrics_allow: not an address or CIDR range: localhost"},
      {"metrics_allow = 10.0.0.0/33",
       "[app] metrics_allow: not an address or CIDR range: 10.0.0.0/33"},
      {"trusted_proxies = 10.0.0.0/8, proxy",
       "[app] trusted_proxies: not an address or CIDR range: proxy"},
  };
  for (const Case& c : cases)
    RefusedConfiguration(db, c.app, c.error);
}

// Mail settings that cannot work are refused before the server starts; the SMTP password never
// appears in the message.
TEST(Startup, UnusableMailSettingsAreFatal) {
  testing_support::TestDatabase db;
  struct Case {
    const char* mail;
    const char* error;
  } cases[] = {
      {"outbox_dir = /tmp\nsmtp_url = http://relay.test:25",
       "[mail] smtp_url must start with smtp:// or smtps://"},
      {"outbox_dir = /tmp\nsmtp_url = smtp://user:s3cret@relay.test:587",
       "[mail] smtp_url must not hold credentials: use smtp_username and smtp_password"},
      {"outbox_dir = /tmp\nsmtp_url = smtp://relay.test:99999",
       "[mail] smtp_url has an invalid port"},
      {"outbox_dir = /tmp\nsmtp_url = smtp://", "[mail] smtp_url must be scheme://host:port"},
      {"outbox_dir = /tmp\nsmtp_url = smtp://relay.test:25:25",
       "[mail] smtp_url must be scheme://host:port"},
      {"outbox_dir = /tmp\nsmtp_url = smtp://relay test:25",
       "[mail] smtp_url must be scheme://host:port"},
      {"outbox_dir = /tmp\nsmtp_url = smtp://[]:25", "[mail] smtp_url must be scheme://host:port"},
      {"smtp_url = smtp://relay.test:587", "[mail] smtp_url needs outbox_dir"},
      {"outbox_dir = /tmp\nsmtp_url = smtp://relay.test:587\nfrom = `Shop <not an address>`",
       "[mail] outbox_dir needs from: the address messages are sent from"},
      {"outbox_dir = /tmp\nfrom = nobody",
       "[mail] outbox_dir needs from: the address messages are sent from"},
      {"outbox_dir = /tmp\nsmtp_url = smtp://relay.test:587\nsmtp_username = u\n"
       "smtp_password = s3cret\nstarttls = false",
       "[mail] starttls = false would send the SMTP credentials without TLS; set "
       "allow_insecure_auth = true to allow that"},
  };
  for (const Case& c : cases) {
    const std::string err = RefusedConfiguration(
        db, std::string("[mail]\nfrom = shop@kovalta.test\n") + c.mail, c.error);
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
  }
}

}  // namespace
