#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "pkg/pg/pool.hpp"

namespace testing_support {

// Connection settings of the private test cluster started by scripts/run-tests.
struct PgServer {
  std::string host, port, user, password;
  static PgServer FromEnv();
  [[nodiscard]] std::string Dsn(const std::string& dbname) const;
};

// A fresh, empty database for one test, dropped when the test ends.
class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();

  [[nodiscard]] const std::string& Name() const { return name_; }
  [[nodiscard]] std::string Dsn() const { return server_.Dsn(name_); }
  [[nodiscard]] const PgServer& Server() const { return server_; }
  // A pool over this database on the given context.
  std::shared_ptr<pg::Pool> Open(boost::asio::io_context& io, int64_t max_open = 4);
  // Runs one statement and returns the rows (aborts the test on error).
  pg::Rows Query(const std::string& sql, const pg::Params& params = {});

 private:
  void Admin(const std::string& sql);

  PgServer server_;
  std::string name_;
};

// A PostgreSQL cluster of a test's own (scripts/pg-start), which the test may stop and start
// again on the same port; stopped and removed at the end.
class PrivateCluster {
 public:
  explicit PrivateCluster(const std::string& db_name);
  // A streaming replica of primary (scripts/pg-replica): read-only, following its changes.
  struct ReplicaOf {
    const PrivateCluster& primary;
  };
  explicit PrivateCluster(ReplicaOf replica);
  ~PrivateCluster();

  void Stop();
  void Start();
  [[nodiscard]] const PgServer& Server() const { return server_; }
  [[nodiscard]] const std::string& DbName() const { return db_name_; }

 private:
  std::string dir_, db_name_;
  std::string primary_dir_;  // a replica's primary
  PgServer server_;
};

}  // namespace testing_support
