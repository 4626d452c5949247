// Reads from a streaming replica: lists, reports and a record's GET are answered there while it
// keeps up, a request that wrote reads the primary, and a replica that stops leaves the service
// answering from the primary without a failed request.
#include <libpq-fe.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/api.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Transactions the replica's database has finished: each read answered there is one.
int64_t ReplicaReads(const PrivateCluster& replica) {
  PGconn* c = PQconnectdb(replica.Server().Dsn(replica.DbName()).c_str());
  PGresult* r =
      PQexec(c, "SELECT xact_commit FROM pg_stat_database WHERE datname = current_database()");
  const int64_t n = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1
                        ? std::stoll(PQgetvalue(r, 0, 0))
                        : -1;
  PQclear(r);
  PQfinish(c);
  return n;
}

TEST(ReadReplica, StaleReadsGoToTheReplicaAndFallBackWhenItStops) {
  PrivateCluster primary("kovalta_replica");
  PrivateCluster replica(PrivateCluster::ReplicaOf{primary});
  ApiServer api(primary.Server(), primary.DbName(),
                "[database]\nreplica_host = 127.0.0.1\nreplica_port = " + replica.Server().port +
                    "\nreplica_max_lag = 5s\n");
  ASSERT_TRUE(api.Process().WaitForStdout("Read replica in use", 20s)) << api.Process().Stdout();
  const std::string token = api.MerchantToken("replica@example.com", "Replica Shop");
  const auto created =
      api.Call("POST", "/api/v1/products", R"({"name":"Kettle","price":30})", token);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = Str(created.json, "data.id");
  // The replica follows: the new product shows there within a moment.
  EXPECT_TRUE(Eventually(
      [&] { return api.Call("GET", "/api/v1/products/" + id, "", token).status == 200; }, 10s));

  const int64_t before = ReplicaReads(replica);
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(api.Call("GET", "/api/v1/products?page=1", "", token).status, 200);
  // Each list is two statements on the replica (the count and the page).
  EXPECT_TRUE(Eventually([&] { return ReplicaReads(replica) >= before + 40; }, 15s))
      << before << " -> " << ReplicaReads(replica);

  // The replica stops: every read is still answered, from the primary.
  replica.Stop();
  for (int i = 0; i < 30; ++i) {
    const auto list = api.Call("GET", "/api/v1/products?page=1", "", token);
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(At(list.json, "data.total"), boost::json::value(1));
    ASSERT_EQ(api.Call("GET", "/api/v1/products/" + id, "", token).status, 200);
    ASSERT_EQ(api.Call("GET", "/api/v1/dashboard", "", token).status, 200);
  }
  EXPECT_TRUE(api.Process().WaitForStdout("Read replica passed over", 5s));
  // Back again: it is used again once it keeps up.
  replica.Start();
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string out = api.Process().Stdout();
        return out.rfind("Read replica in use") > out.rfind("Read replica passed over");
      },
      20s));
}

// An order copies its products' names and takes their stock: it reads them from the primary,
// however far behind the replica is. Here the replica replays nothing while a product is made and
// renamed.
TEST(ReadReplica, AnOrderReadsItsProductsFromThePrimary) {
  PrivateCluster primary("kovalta_replica_orders");
  PrivateCluster replica(PrivateCluster::ReplicaOf{primary});
  ApiServer api(primary.Server(), primary.DbName(),
                "[database]\nreplica_host = 127.0.0.1\nreplica_port = " + replica.Server().port +
                    "\nreplica_max_lag = 60s\n");
  ASSERT_TRUE(api.Process().WaitForStdout("Read replica in use", 20s)) << api.Process().Stdout();
  const std::string token = api.MerchantToken("replica-orders@example.com", "Replica Orders");

  PGconn* standby = PQconnectdb(replica.Server().Dsn(replica.DbName()).c_str());
  ASSERT_EQ(PQstatus(standby), CONNECTION_OK);
  PGresult* paused = PQexec(standby, "SELECT pg_wal_replay_pause()");
  ASSERT_EQ(PQresultStatus(paused), PGRES_TUPLES_OK) << PQerrorMessage(standby);
  PQclear(paused);

  const auto created = api.Call("POST", "/api/v1/products",
                                R"({"name":"Kettle","price":30,"stock_quantity":3})", token);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = Str(created.json, "data.id");
  ASSERT_EQ(api.Call("PUT", "/api/v1/products/" + id, R"({"name":"Steel Kettle"})", token).status,
            200);
  const auto order = api.Call("POST", "/api/v1/orders",
                              R"({"customer_name":"Bo","items":[{"product_id":")" + id +
                                  R"(","quantity":2,"unit_price":30}]})",
                              token);
  ASSERT_EQ(order.status, 201) << order.body;
  PGconn* db = PQconnectdb(primary.Server().Dsn(primary.DbName()).c_str());
  const std::string sql =
      "SELECT product_name FROM order_items WHERE order_id = '" + Str(order.json, "data.id") + "'";
  PGresult* lines = PQexec(db, sql.c_str());
  ASSERT_EQ(PQntuples(lines), 1);
  EXPECT_EQ(std::string(PQgetvalue(lines, 0, 0)), "Steel Kettle");
  PQclear(lines);
  PQfinish(db);
  PQclear(PQexec(standby, "SELECT pg_wal_replay_resume()"));
  PQfinish(standby);
}

}  // namespace
