/*
 * Gives tests PostgreSQL to work on: a fresh database on the cluster named by the environment, or
 * a whole cluster of their own. TestDatabase creates and drops its database through short
 * connections to the postgres database, and offers pools and single statements on it.
 * PrivateCluster drives shell scripts and learns its port from what they print. Failures become
 * exceptions, which the destructors turn into notes on stderr.
 */
#include "tests/support/pg.hpp"

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/context/run.hpp"
#include "tests/support/process.hpp"

namespace testing_support {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr)
    throw std::runtime_error(std::string(name) +
                             " is not set: run the tests with scripts/run-tests");
  return v;
}

// libpq takes a backslash before a quote or backslash inside a quoted value, so a'b becomes
// 'a\'b'. The quotes also let a value be empty or hold spaces.
std::string Quoted(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

PgServer PgServer::FromEnv() {
  return PgServer{Env("KOVALTA_TEST_PGHOST"), Env("KOVALTA_TEST_PGPORT"),
                  Env("KOVALTA_TEST_PGUSER"), Env("KOVALTA_TEST_PGPASSWORD")};
}

std::string PgServer::Dsn(const std::string& dbname) const {
  return "host=" + Quoted(host) + " port=" + Quoted(port) + " user=" + Quoted(user) +
         " password=" + Quoted(password) + " dbname=" + Quoted(dbname) + " sslmode='disable'";
}

TestDatabase::TestDatabase() : server_(PgServer::FromEnv()) {
  static std::atomic<int> counter{0};
  // The process ID keeps parallel test processes apart and the counter keeps databases of one
  // process apart, as in t_812_0 and t_812_1.
  name_ = "t_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  // Clears a leftover from an earlier process that had the same ID.
  Admin("DROP DATABASE IF EXISTS " + name_);
  Admin("CREATE DATABASE " + name_);
}

TestDatabase::~TestDatabase() {
  try {
    // FORCE ends connections that are still open, which would otherwise make the drop fail.
    Admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception& e) {
    // A destructor must not throw. A database left behind is removed with its private cluster;
    // the note says why it could not be dropped.
    std::cerr << "could not drop test database " << name_ << ": " << e.what() << '\n';
  }
}

void TestDatabase::Admin(const std::string& sql) {
  // A database cannot be dropped over a connection to itself, hence postgres. A failed connection
  // needs no check of its own: the status below is then not ok and the message tells why.
  PGconn* c = PQconnectdb(server_.Dsn("postgres").c_str());
  PGresult* r = PQexec(c, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  const std::string err = PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  if (!ok)
    throw std::runtime_error(sql + ": " + err);
}

std::shared_ptr<pg::Pool> TestDatabase::Open(boost::asio::io_context& io, int64_t max_open) {
  pg::PoolConfig cfg;
  cfg.dsn = Dsn();
  cfg.max_open = max_open;
  cfg.max_idle = max_open;
  auto pool = context::RunSync(io, pg::Pool::Open(io.get_executor(), cfg));
  if (!pool)
    throw std::runtime_error("open pool: " + pool.error().Text());
  return *pool;
}

pg::Rows TestDatabase::Query(const std::string& sql, const pg::Params& params) {
  PGconn* c = PQconnectdb(Dsn().c_str());
  // The pointers borrow from params; an absent parameter becomes a null pointer, which libpq sends
  // as SQL NULL.
  std::vector<const char*> values;
  for (const auto& p : params)
    values.push_back(p ? p->c_str() : nullptr);
  PGresult* r = PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, 0);
  const auto st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    const std::string err = PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(c);
    throw std::runtime_error(sql + ": " + err);
  }
  // A result outlives its connection, so the connection can be closed before the rows are read.
  PQfinish(c);
  return pg::Rows(r);
}

namespace {

std::string Script(const std::string& name) {
  return std::string(KOVALTA_SOURCE_DIR) + "/scripts/" + name;
}

// Runs a command; its standard output, or an exception when it fails.
std::string Run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr)
    throw std::runtime_error("cannot run " + command);
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr)
    out += buf;
  // pclose gives the command's wait status, so an exit code other than 0 counts as failure.
  if (pclose(p) != 0)
    throw std::runtime_error(command + " failed: " + out);
  return out;
}

}  // namespace

PrivateCluster::PrivateCluster(const std::string& db_name) : db_name_(db_name) {
  dir_ = MakeTempDir();
  chmod(dir_.c_str(), 0755);  // the cluster may run as the postgres user
  server_.host = "127.0.0.1";
  server_.user = "postgres";
  Start();
  // Read after Start, as the file lies in the cluster folder that the script is given.
  server_.password = ReadFile(dir_ + "/pg/password");
}

PrivateCluster::PrivateCluster(ReplicaOf replica)
    : db_name_(replica.primary.db_name_), primary_dir_(replica.primary.dir_ + "/pg") {
  dir_ = MakeTempDir();
  chmod(dir_.c_str(), 0755);
  server_ = replica.primary.server_;
  // The replica shares the primary's host, user and password but needs a port of its own.
  server_.port.clear();
  Start();
}

PrivateCluster::~PrivateCluster() {
  try {
    Stop();
    Run("rm -rf '" + dir_ + "'");
  } catch (const std::exception& e) {
    // A destructor must not throw; what is left is reported so it can be cleared by hand.
    std::cerr << "could not stop or remove the test cluster in " << dir_ << ": " << e.what()
              << '\n';
  }
}

// The first start passes an empty port. The one the script reports is kept in server_, so a start
// after Stop asks for the same port again.
void PrivateCluster::Start() {
  std::string out =
      primary_dir_.empty()
          ? Run(Script("pg-start") + " '" + dir_ + "/pg' '" + server_.port + "' '" + db_name_ + "'")
          : Run(Script("pg-replica") + " '" + primary_dir_ + "' '" + dir_ + "/pg' '" +
                server_.port + "'");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  // The port is the last line printed. With a single line rfind gives npos, and npos + 1 is 0, so
  // the whole text is taken.
  server_.port = out.substr(out.rfind('\n') + 1);
}

void PrivateCluster::Stop() {
  Run(Script("pg-stop") + " '" + dir_ + "/pg'");
}

}  // namespace testing_support
