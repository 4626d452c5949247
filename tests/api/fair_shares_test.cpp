// Expensive requests take turns per store: one merchant's burst of reports, searches, exports,
// imports or documents waits in its own store's queue, its statements have a time limit, and a
// client that leaves stops its work; the other tenants are served meanwhile.
#include <sys/socket.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "tests/support/api.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

constexpr const char* kBusy = "Store is busy, try again shortly";
constexpr const char* kTooLong = "Query took too long: narrow the period or the search";
constexpr const char* kSales = "/api/v1/reports/sales?from=2026-01-01&to=2026-12-31";

std::string CreateProduct(ApiServer& api, const std::string& token) {
  const auto r = api.Call("POST", "/api/v1/products",
                          R"({"name":"Shelf","sku":"SH-1","price":3,"stock_quantity":10})", token);
  EXPECT_EQ(r.status, 201) << r.body;
  return Str(r.json, "data.id");
}

std::string StoreOf(const std::string& token) {
  return std::string(TokenClaims(token).at("store_id").as_string());
}

// Sessions of the server's database waiting for a lock.
int64_t LockWaiters(TestDatabase& db) {
  return db
      .Query(
          "SELECT 1 FROM pg_stat_activity WHERE datname = current_database() AND "
          "wait_event_type = 'Lock' AND state = 'active'")
      .Size();
}

// A session of its own that holds a table locked against every reader until it goes.
class TableLock {
 public:
  TableLock(TestDatabase& db, const std::string& table) : conn_(PQconnectdb(db.Dsn().c_str())) {
    EXPECT_EQ(PQstatus(conn_), CONNECTION_OK);
    PQclear(PQexec(conn_, "BEGIN"));
    const std::string lock = "LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE";
    PGresult* res = PQexec(conn_, lock.c_str());
    EXPECT_EQ(PQresultStatus(res), PGRES_COMMAND_OK) << PQerrorMessage(conn_);
    PQclear(res);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  ~TableLock() { Release(); }
  void Release() {
    if (conn_ == nullptr)
      return;
    PQclear(PQexec(conn_, "ROLLBACK"));
    PQfinish(conn_);
    conn_ = nullptr;
  }

 private:
  PGconn* conn_;
};

// The victim's view while a store is under load: its own reads and /health answer.
void OthersAreServed(ApiServer& api, const std::string& token, const std::string& product) {
  for (int i = 0; i < 3; ++i) {
    const auto read = api.Call("GET", "/api/v1/products/" + product, "", token);
    EXPECT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(api.Call("GET", "/health").status, 200);
  }
}

TEST(FairShares, OneStoresReportsTakeItsOwnTurnsAndTheRestAreToldWhenToRetry) {
  ApiServer api("[fairness]\nreports_per_store = 2\nqueue_wait = 1500ms\nreport_timeout = 60s\n");
  const std::string busy = api.MerchantToken("reports-busy@example.com", "Busy Reports");
  const std::string quiet = api.MerchantToken("reports-quiet@example.com", "Quiet Reports");
  const std::string quiet_product = CreateProduct(api, quiet);

  // Reports read the stores' days; held, every report waits on the database.
  TableLock held(api.Database(), "store_sales_days");
  constexpr int kBurst = 6;
  std::vector<std::future<ApiServer::Reply>> burst;
  burst.reserve(kBurst);
  for (int i = 0; i < kBurst; ++i)
    burst.push_back(
        std::async(std::launch::async, [&] { return api.Call("GET", kSales, "", busy); }));
  // Only the store's two turns reach the database.
  EXPECT_TRUE(Eventually([&] { return LockWaiters(api.Database()) == 2; }, 10s));
  // Another store's report has turns of its own.
  auto other = std::async(std::launch::async, [&] { return api.Call("GET", kSales, "", quiet); });
  EXPECT_TRUE(Eventually([&] { return LockWaiters(api.Database()) == 3; }, 10s));
  OthersAreServed(api, quiet, quiet_product);

  // The waiting ones are refused once their wait is over, and say when to come back.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(LockWaiters(api.Database()), 3);
  held.Release();
  int served = 0, refused = 0;
  for (auto& f : burst) {
    const auto r = f.get();
    if (r.status == 200) {
      ++served;
      continue;
    }
    ++refused;
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(Str(r.json, "error.message"), kBusy) << r.body;
    EXPECT_NE(r.head.find("Retry-After: 5"), std::string::npos) << r.head;
  }
  EXPECT_EQ(served, 2);
  EXPECT_EQ(refused, kBurst - 2);
  EXPECT_EQ(other.get().status, 200);
}

// A search or a report that runs past its time is stopped in the database and told so.
TEST(FairShares, SearchesAndReportsPastTheirTimeAnswer503AndStop) {
  ApiServer api("[fairness]\nsearch_timeout = 1s\nreport_timeout = 1s\n");
  const std::string token = api.MerchantToken("slow-reads@example.com", "Slow Reads");
  CreateProduct(api, token);
  struct Case {
    const char* name;
    const char* table;  // what the read waits on
    std::string path;
  };
  const Case cases[] = {
      {"search", "products", "/api/v1/products?search=shelf"},
      {"report", "store_sales_days", kSales},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableLock held(api.Database(), c.table);
    const auto r = api.Call("GET", c.path, "", token);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(Str(r.json, "error.message"), kTooLong) << r.body;
    // Its statement was cancelled, not left waiting for the lock.
    EXPECT_TRUE(Eventually([&] { return LockWaiters(api.Database()) == 0; }, 5s));
  }
  // Without the lock the same reads answer.
  for (const Case& c : cases)
    EXPECT_EQ(api.Call("GET", c.path, "", token).status, 200) << c.name;
}

// A read whose client goes away, by closing its side (FIN) or by a reset, has its statement
// cancelled at once rather than at its time limit.
TEST(FairShares, AReadWhoseClientLeavesIsCancelled) {
  ApiServer api("[fairness]\nsearch_timeout = 60s\n");
  const std::string token = api.MerchantToken("leaving@example.com", "Leaving Shop");
  CreateProduct(api, token);
  const std::string request =
      "GET /api/v1/products?search=shelf HTTP/1.1\r\nHost: x\r\n"
      "Authorization: Bearer " +
      token + "\r\n\r\n";
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "FIN");
    TableLock held(api.Database(), "products");
    const int fd = Connect(api.Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(Eventually([&] { return LockWaiters(api.Database()) == 1; }, 10s));
    if (reset) {
      const linger abort{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      close(fd);
    } else {
      shutdown(fd, SHUT_WR);
    }
    EXPECT_TRUE(Eventually([&] { return LockWaiters(api.Database()) == 0; }, 5s));
    if (!reset)
      close(fd);
  }
}

std::map<std::string, std::string> Bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

// A loopback source address per connection, so no one client hits the rate limit.
std::string Source(int i) {
  return "127.4." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
}

// Twenty readers of one store's large export that take nothing after the status line: two are
// served (and cut off once they prove too slow), the rest are told to come back; another tenant,
// /health and the server's memory are untouched meanwhile.
TEST(SlowExports, TwentySlowReadersNeitherStallOthersNorHoldMemory) {
  ApiServer api("[fairness]\nqueue_wait = 1s\nexport_rate_window = 2s\n");
  const std::string heavy = api.MerchantToken("export-heavy@example.com", "Export Heavy");
  const std::string quiet = api.MerchantToken("export-quiet@example.com", "Export Quiet");
  const std::string quiet_product = CreateProduct(api, quiet);
  api.Database().Query(R"sql(
      INSERT INTO products (store_id, name, sku, description, price, created_at, updated_at)
      SELECT $1, 'Long ' || n, 'L-' || n, repeat('description ', 830), 1, now(), now()
      FROM generate_series(1, 1200) AS n)sql",
                       pg::Args(StoreOf(heavy)));
  const int64_t idle_kib = api.Process().ResidentKiB();

  constexpr int kReaders = 20;
  std::vector<int> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(
        SlowReader(api.Port(), Source(i), "/api/v1/products?format=csv", Bearer(heavy)));
    ASSERT_GE(readers.back(), 0);
  }
  // Each reader's status line, read as it comes (a few bytes, not the body).
  std::vector<std::string> got(kReaders);
  int64_t grown_kib = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < kReaders; ++i) {
      std::string& line = got[static_cast<size_t>(i)];
      char buf[16];
      if (line.size() < sizeof buf) {
        const ssize_t n =
            recv(readers[static_cast<size_t>(i)], buf, sizeof buf - line.size(), MSG_DONTWAIT);
        if (n > 0)
          line.append(buf, static_cast<size_t>(n));
      }
    }
    OthersAreServed(api, quiet, quiet_product);
    grown_kib = std::max(grown_kib, api.Process().ResidentKiB() - idle_kib);
  }
  EXPECT_LT(grown_kib, 64 << 10) << "grew by " << grown_kib << " KiB";

  // The refused readers' connections end with their answer.
  int served = 0, refused = 0;
  for (int i = 0; i < kReaders; ++i) {
    std::string& answer = got[static_cast<size_t>(i)];
    if (answer.starts_with("HTTP/1.1 200")) {
      ++served;  // read no further: this reader stays as slow as it began
      continue;
    }
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
    ++refused;
    EXPECT_TRUE(
        Eventually([&] { return ClosedByServer(readers[static_cast<size_t>(i)], answer); }, 5s));
    EXPECT_NE(answer.find("Retry-After: 5"), std::string::npos) << answer;
  }
  EXPECT_EQ(served, 2);
  EXPECT_EQ(refused, kReaders - 2);
  OthersAreServed(api, quiet, quiet_product);
  // The served readers are cut off at the rate check, giving their store's turns back: a reader
  // that keeps up gets the whole file (until then it is told to come back).
  ApiServer::Reply whole;
  EXPECT_TRUE(Eventually(
      [&] {
        whole = api.Call("GET", "/api/v1/products?format=csv", "", heavy);
        return whole.status == 200;
      },
      15s));
  EXPECT_FALSE(whole.truncated);
  EXPECT_GT(whole.body.size(), 1200u * 9960);
  for (int fd : readers)
    close(fd);
}

// One address draws at most two exports at once, whichever stores they are of.
TEST(SlowExports, OneAddressHoldsAtMostTwoExportsWhateverTheStores) {
  ApiServer api("[fairness]\nqueue_wait = 1s\n");
  std::vector<std::string> tokens;
  for (int i = 0; i < 3; ++i) {
    tokens.push_back(api.MerchantToken("export-" + std::to_string(i) + "@example.com",
                                       "Export " + std::to_string(i)));
    api.Database().Query(R"sql(
        INSERT INTO products (store_id, name, sku, description, price, created_at, updated_at)
        SELECT $1, 'Long ' || n, 'L-' || n, repeat('description ', 830), 1, now(), now()
        FROM generate_series(1, 300) AS n)sql",
                         pg::Args(StoreOf(tokens.back())));
  }
  std::vector<int> readers;
  readers.reserve(2);
  for (int i = 0; i < 2; ++i)
    readers.push_back(
        SlowReader(api.Port(), "127.5.0.1", "/api/v1/products?format=csv", Bearer(tokens[i])));
  std::this_thread::sleep_for(500ms);  // both have their turns
  const int third =
      SlowReader(api.Port(), "127.5.0.1", "/api/v1/products?format=csv", Bearer(tokens[2]));
  std::string answer;
  EXPECT_TRUE(Eventually([&] { return ClosedByServer(third, answer); }, 10s));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
  EXPECT_NE(answer.find("too many exports from this address"), std::string::npos) << answer;
  // The same store's export from another address is served.
  const int elsewhere =
      SlowReader(api.Port(), "127.5.0.2", "/api/v1/products?format=csv", Bearer(tokens[2]));
  std::string first;
  EXPECT_TRUE(Eventually(
      [&] {
        char buf[64];
        const ssize_t n = recv(elsewhere, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
          first.append(buf, static_cast<size_t>(n));
        return first.size() >= 12;
      },
      10s));
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200")) << first;
  for (int fd : readers)
    close(fd);
  close(third);
  close(elsewhere);
}

// Catalogue files refused cell by cell, four at once from one store: they take turns and are
// checked off the I/O thread, their answers list the first thousand refusals and a count, and
// another tenant, /health and the server's memory are untouched meanwhile.
TEST(HeavyImports, RefusedFilesOfOneStoreLeaveTheOthersServed) {
  ApiServer api("[fairness]\nqueue_wait = 60s\n");
  const std::string heavy = api.MerchantToken("import-heavy@example.com", "Import Heavy");
  const std::string quiet = api.MerchantToken("import-quiet@example.com", "Import Quiet");
  const std::string quiet_product = CreateProduct(api, quiet);
  std::string file = "name,sku,price,stock_quantity,weight\r\n";
  for (int i = 0; i < 5000; ++i)
    file += "Row " + std::to_string(i) + ",R-" + std::to_string(i) + ",x,y,z\r\n";
  const int64_t idle_kib = api.Process().ResidentKiB();

  std::vector<std::future<ApiServer::Reply>> imports;
  imports.reserve(4);
  for (int i = 0; i < 4; ++i) {
    imports.push_back(std::async(std::launch::async, [&] {
      return api.Call("POST", "/api/v1/products/import", file, heavy,
                      {{"Content-Type", "text/csv"}});
    }));
  }
  int64_t peak_kib = 0;
  while (!std::ranges::all_of(
      imports, [](auto& f) { return f.wait_for(0s) == std::future_status::ready; })) {
    OthersAreServed(api, quiet, quiet_product);
    peak_kib = std::max(peak_kib, api.Process().ResidentKiB() - idle_kib);
  }
  // The store's imports take turns: one that waited past its deadline is told to come back.
  int imported = 0;
  for (auto& f : imports) {
    const auto r = f.get();
    if (r.status == 503) {
      EXPECT_EQ(Str(r.json, "error.message"), kBusy) << r.body;
      EXPECT_NE(r.head.find("Retry-After: 5"), std::string::npos) << r.head;
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    ++imported;
    EXPECT_EQ(At(r.json, "data.rows").as_int64(), 5000);
    EXPECT_EQ(At(r.json, "data.refused_count").as_int64(), 15000);
    EXPECT_EQ(At(r.json, "data.refused").as_array().size(), 1000u);
    EXPECT_EQ(At(r.json, "data.refused").as_array()[0],
              boost::json::parse(R"({"row":2,"field":"price","reason":"must be a number"})"));
    EXPECT_LT(r.body.size(), 200u << 10);
  }
  EXPECT_GT(imported, 0);
  EXPECT_LT(peak_kib, 256 << 10) << "grew by " << peak_kib << " KiB";
}

// An order of a hundred lines, paid: its invoice is the longest document a store can have.
std::string LongInvoice(ApiServer& api, const std::string& token) {
  api.Database().Query(R"sql(
      INSERT INTO products (store_id, name, sku, price, stock_quantity, created_at, updated_at)
      SELECT $1, 'Line product with a long name ' || n, 'LP-' || n, 2, 1000, now(), now()
      FROM generate_series(1, 100) AS n)sql",
                       pg::Args(StoreOf(token)));
  const auto products = api.Database().Query(
      "SELECT id FROM products WHERE store_id = $1 AND sku LIKE 'LP-%'", pg::Args(StoreOf(token)));
  std::string items;
  for (int i = 0; i < products.Size(); ++i) {
    items += std::string(i ? "," : "") + R"({"product_id":")" + std::string(products.Text(i, 0)) +
             R"(","quantity":1,"unit_price":2})";
  }
  const auto order = api.Call("POST", "/api/v1/orders",
                              R"({"customer_name":"Bo","items":[)" + items + "]}", token);
  EXPECT_EQ(order.status, 201) << order.body;
  const std::string id = Str(order.json, "data.id");
  EXPECT_EQ(
      api.Call("PATCH", "/api/v1/orders/" + id + "/payment", R"({"status":"PAID"})", token).status,
      200);
  const auto invoice = api.Call("GET", "/api/v1/orders/" + id + "/invoice", "", token);
  EXPECT_EQ(invoice.status, 200) << invoice.body;
  return Str(invoice.json, "data.id");
}

// Sixteen PDF reads of one merchant's longest invoice at once: they take the store's two turns
// on the documents' threads, and another merchant's logins (bcrypt, on threads of their own)
// answer meanwhile.
TEST(Documents, LoginsNeverWaitBehindDrawing) {
  ApiServer api("[fairness]\nqueue_wait = 60s\n");
  const std::string heavy = api.MerchantToken("pdf-heavy@example.com", "PDF Heavy");
  api.SignUpAndLogin("pdf-quiet@example.com");
  const std::string invoice = LongInvoice(api, heavy);

  std::vector<std::future<int>> reads;
  reads.reserve(16);
  for (int i = 0; i < 16; ++i) {
    reads.push_back(std::async(std::launch::async, [&] {
      return api.Call("GET", "/api/v1/invoices/" + invoice + "/pdf", "", heavy).status;
    }));
  }
  auto slowest = 0ms;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto login = api.Call("POST", "/api/v1/auth/login",
                                R"({"email":"pdf-quiet@example.com","password":"password123"})");
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start));
    EXPECT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(api.Call("GET", "/health").status, 200);
  }
  for (auto& f : reads)
    EXPECT_EQ(f.get(), 200);
  // A liveness bound far above a login's own cost: behind the drawing, logins took 10 s.
  EXPECT_LT(slowest, 5s);
}

}  // namespace
