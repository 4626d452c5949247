// The service under faults: its database going away and coming back, a crash in the middle of
// order traffic, clients that leave mid-request, and clients that are slow or idle.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/api.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// A fault of the service: 5xx with the operation's message, and nothing of the database's own
// words (its messages, SQLSTATEs) in the answer, only the request id to find them in the log.
void ExpectServerError(const ApiServer::Reply& r) {
  EXPECT_GE(r.status, 500) << r.body;
  EXPECT_EQ(At(r.json, "success"), boost::json::value(false)) << r.body;
  EXPECT_FALSE(Str(r.json, "error.message").empty()) << r.body;
  EXPECT_EQ(Str(r.json, "error.details").rfind("internal error (request ", 0), 0u) << r.body;
  EXPECT_EQ(r.body.find("SQLSTATE"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("ERROR:"), std::string::npos) << r.body;
}

TEST(DatabaseOutage, RequestsFailCleanlyAndRecoverWhenTheDatabaseReturns) {
  PrivateCluster cluster("kovalta_outage");
  ApiServer api(cluster.Server(), cluster.DbName());
  const std::string token = api.MerchantToken("outage@example.com", "Outage Shop");
  ASSERT_EQ(api.Call("GET", "/api/v1/profile", "", token).status, 200);
  ASSERT_EQ(api.Call("GET", "/api/v1/products", "", token).status, 200);

  cluster.Stop();
  for (int i = 0; i < 3; ++i) {
    ExpectServerError(api.Call("GET", "/api/v1/profile", "", token));
    ExpectServerError(api.Call("GET", "/api/v1/products", "", token));
  }
  // A database that is away is no mistake of the caller's, whatever the operation.
  ExpectServerError(api.Call("POST", "/api/v1/change-password",
                             R"({"current_password":"password123","new_password":"password456"})",
                             token));
  ExpectServerError(api.Call("POST", "/api/v1/auth/reset-password",
                             R"({"token":"0123456789abcdef","new_password":"password456"})"));
  ExpectServerError(api.Call("POST", "/api/v1/auth/login",
                             R"({"email":"outage@example.com","password":"password123"})"));
  EXPECT_EQ(api.Call("GET", "/health").status, 200);

  cluster.Start();
  EXPECT_EQ(api.Call("GET", "/api/v1/profile", "", token).status, 200);
  const auto created = api.Call("POST", "/api/v1/products",
                                R"({"name":"Back","price":2,"stock_quantity":3})", token);
  EXPECT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(api.Call("GET", "/api/v1/products", "", token).status, 200);
}

// Random order traffic (creations, status and payment changes, cancellations) until stopped.
void OrderTraffic(ApiServer& api, const std::string& token,
                  const std::vector<std::string>& products, unsigned seed,
                  const std::atomic<bool>& stop) {
  std::mt19937 rng(seed);
  static const char* k_steps[] = {"CONFIRMED", "PROCESSING", "SHIPPED", "DELIVERED", "COMPLETED"};
  while (!stop) {
    std::string lines;
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) {
      if (i)
        lines += ",";
      lines += R"({"product_id":")" + products[rng() % products.size()] + R"(","quantity":)" +
               std::to_string(1 + rng() % 3) + R"(,"unit_price":3.5})";
    }
    const auto created = api.Call("POST", "/api/v1/orders",
                                  R"({"customer_name":"Kay","items":[)" + lines + "]}", token);
    const std::string id = Str(created.json, "data.id");
    if (id.empty()) {
      // Only the crash and the restart may fail a request.
      if (created.status != 0 && created.status < 500)
        ADD_FAILURE() << created.status << " " << created.body;
      continue;
    }
    switch (rng() % 4) {
      case 0:
        api.Call("DELETE", "/api/v1/orders/" + id, "", token);
        break;
      case 1:
        api.Call("PATCH", "/api/v1/orders/" + id + "/payment", R"({"status":"PAID"})", token);
        api.Call("PATCH", "/api/v1/orders/" + id + "/payment", R"({"status":"REFUNDED"})", token);
        break;
      default:
        for (const char* step : k_steps) {
          if (stop)
            break;
          api.Call("PATCH", "/api/v1/orders/" + id + "/status",
                   std::string(R"({"status":")") + step + "\"}", token);
        }
    }
  }
}

TEST(Crash, KilledMidTrafficLeavesOrdersWholeAndStockBalanced) {
  ApiServer api;
  const std::string token = api.MerchantToken("crash@example.com", "Crash Shop");
  constexpr int64_t kStart = 100000;
  std::vector<std::string> products;
  for (int i = 0; i < 4; ++i) {
    const auto r = api.Call("POST", "/api/v1/products",
                            R"({"name":"P)" + std::to_string(i) +
                                R"(","price":3.5,"stock_quantity":)" + std::to_string(kStart) + "}",
                            token);
    ASSERT_EQ(r.status, 201) << r.body;
    products.push_back(Str(r.json, "data.id"));
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  clients.reserve(6);
  for (unsigned i = 0; i < 6; ++i) {
    clients.emplace_back([&, i] { OrderTraffic(api, token, products, i + 1, stop); });
  }
  // Kill once orders are flowing, so some are caught half-way.
  const bool flowing =
      Eventually([&] { return api.Database().Query("SELECT 1 FROM orders").Size() >= 30; }, 60s);
  api.KillAndRestart();
  stop = true;
  for (auto& c : clients)
    c.join();
  ASSERT_TRUE(flowing);

  auto& db = api.Database();
  EXPECT_EQ(db.Query("SELECT count(*) FROM orders o WHERE NOT EXISTS "
                     "(SELECT 1 FROM order_items i WHERE i.order_id = o.id)")
                .Text(0, 0),
            std::string_view("0"));
  // Stock that is neither on the shelf nor held by an order that still holds it was lost.
  const auto balance = db.Query(
      "SELECT p.name, p.stock_quantity, coalesce(sum(i.quantity) FILTER "
      "(WHERE o.stock_released_at IS NULL), 0) FROM products p "
      "LEFT JOIN order_items i ON i.product_id = p.id LEFT JOIN orders o ON o.id = i.order_id "
      "GROUP BY p.id, p.name, p.stock_quantity");
  ASSERT_EQ(balance.Size(), 4);
  for (int r = 0; r < balance.Size(); ++r) {
    EXPECT_EQ(balance.Int(r, 1) + balance.Int(r, 2), kStart) << balance.Text(r, 0);
  }
  EXPECT_EQ(db.Query("SELECT store_id, order_number FROM orders GROUP BY 1, 2 HAVING count(*) > 1")
                .Size(),
            0);
  // The restarted service carries on where the old one stopped.
  const auto list = api.Call("GET", "/api/v1/orders", "", token);
  EXPECT_EQ(list.status, 200) << list.body;
}

// Sessions of the server's database that wait for a lock, other than the holder's own.
int64_t LockWaiters(TestDatabase& db) {
  return db
      .Query(
          "SELECT 1 FROM pg_stat_activity WHERE datname = current_database() AND "
          "wait_event_type = 'Lock' AND state = 'active'")
      .Size();
}

// Another session holds the product's row, so the update sent on fd waits on its lock; the client
// then leaves the way a killed or aborting one does (its connection reset). The server must give
// up the waiting statement before the holder lets the row go.
void LeaveWhileTheUpdateWaits(ApiServer& api, const std::string& product_id, int fd,
                              const std::string& update) {
  PGconn* holder = PQconnectdb(api.Database().Dsn().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, "BEGIN"));
  const std::string lock = "SELECT 1 FROM products WHERE id = '" + product_id + "' FOR UPDATE";
  PQclear(PQexec(holder, lock.c_str()));
  ASSERT_EQ(send(fd, update.data(), update.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(update.size()));
  EXPECT_TRUE(Eventually([&] { return LockWaiters(api.Database()) == 1; }, 10s));
  const linger abort_on_close{.l_onoff = 1, .l_linger = 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  close(fd);
  EXPECT_TRUE(Eventually([&] { return LockWaiters(api.Database()) == 0; }, 5s));
  PQclear(PQexec(holder, "ROLLBACK"));
  PQfinish(holder);
}

// The product the tests hold and try to rename ("Held"); its id, or empty when not made.
std::string HeldProduct(ApiServer& api, const std::string& token) {
  const auto created = api.Call("POST", "/api/v1/products",
                                R"({"name":"Held","price":1,"stock_quantity":5})", token);
  EXPECT_EQ(created.status, 201) << created.body;
  return Str(created.json, "data.id");
}

// The PUT of a product's new name, as raw HTTP.
std::string RenameRequest(const std::string& product_id, const std::string& token) {
  const std::string body = R"({"name":"Changed"})";
  return "PUT /api/v1/products/" + product_id + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
         token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST(ClientGone, LeavingMidRequestCancelsItsQuery) {
  ApiServer api;
  const std::string token = api.MerchantToken("gone@example.com", "Gone Shop");
  const std::string id = HeldProduct(api, token);
  ASSERT_FALSE(id.empty());

  const int fd = Connect(api.Port());
  ASSERT_GE(fd, 0);
  LeaveWhileTheUpdateWaits(api, id, fd, RenameRequest(id, token));

  // The abandoned change was not applied, and the service goes on answering.
  const auto after = api.Call("GET", "/api/v1/products/" + id, "", token);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(Str(after.json, "data.name"), "Held");
}

// Reads one answer of a keep-alive connection: its head and a body of the length it states.
std::string ReadOneAnswer(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    const size_t head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const size_t at = got.find("Content-Length: ");
      const size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
      if (got.size() >= head_end + 4 + length)
        return got;
    }
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// The departure watch follows a connection from request to request: a client that leaves during
// a later request of its keep-alive connection still has that request's work cancelled.
TEST(ClientGone, LeavingDuringALaterRequestOfTheConnectionCancelsIt) {
  ApiServer api;
  const std::string token = api.MerchantToken("later@example.com", "Later Shop");
  const std::string id = HeldProduct(api, token);
  ASSERT_FALSE(id.empty());
  const std::string read = "GET /api/v1/products/" + id +
                           " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";

  for (const int earlier : {1, 3}) {
    SCOPED_TRACE(std::to_string(earlier) + " answered requests before");
    const int fd = Connect(api.Port());
    ASSERT_GE(fd, 0);
    for (int i = 0; i < earlier; ++i) {
      ASSERT_EQ(send(fd, read.data(), read.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(read.size()));
      const std::string answer = ReadOneAnswer(fd);
      ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
      // Scans of the running handlers pass while the connection idles between requests.
      std::this_thread::sleep_for(250ms);
    }
    LeaveWhileTheUpdateWaits(api, id, fd, RenameRequest(id, token));
  }
  const auto after = api.Call("GET", "/api/v1/products/" + id, "", token);
  EXPECT_EQ(Str(after.json, "data.name"), "Held");
}

// A client may end its side once its request is sent (HTTP allows it): it still reads the answer.
TEST(ClientGone, HalfClosingAfterTheRequestStillGetsTheAnswer) {
  ApiServer api;
  const std::string token = api.MerchantToken("half@example.com", "Half Shop");
  const std::string body = R"({"name":"Half","price":2,"stock_quantity":1})";
  const std::string request =
      "POST /api/v1/products HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  const int fd = Connect(api.Port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 201", 0), 0u) << answer;
  const auto list = api.Call("GET", "/api/v1/products?search=Half", "", token);
  EXPECT_EQ(At(list.json, "data.total"), boost::json::value(1)) << list.body;
}

// A loopback source address per connection, so no single client hits the rate limit.
std::string Source(int i) {
  return "127.3." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
}

TEST(SlowClients, NeitherBlockOthersNorOutstayTheirDeadlines) {
  ApiServer api;
  const int64_t idle_ki_b = api.Process().ResidentKiB();

  // A header section dribbled a byte at a time, never finished.
  std::atomic<bool> dribbling{true};
  const int dribbler = Connect(api.Port(), Source(0));
  std::thread drip([&] {
    const std::string head = "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    for (size_t i = 0; dribbling; ++i) {
      const char c = i < head.size() ? head[i] : 'a';
      if (send(dribbler, &c, 1, MSG_NOSIGNAL) != 1)
        break;
      std::this_thread::sleep_for(100ms);
    }
  });
  // A body announced and never sent in full.
  const int unfinished = Connect(api.Port(), Source(1));
  const std::string partial =
      "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"em";
  send(unfinished, partial.data(), partial.size(), MSG_NOSIGNAL);

  // Connections that never send a byte, and kept-alive connections left idle after one answer.
  constexpr int kSilent = 1000, kKeptAlive = 1000;
  std::vector<int> silent, kept_alive;
  for (int i = 0; i < kSilent; ++i)
    silent.push_back(Connect(api.Port(), Source(2 + i)));
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < kKeptAlive; ++i) {
    const int fd = Connect(api.Port(), Source(2 + kSilent + i));
    send(fd, health.data(), health.size(), MSG_NOSIGNAL);
    kept_alive.push_back(fd);
  }
  for (int fd : kept_alive) {
    char buf[1024];
    ASSERT_GT(recv(fd, buf, sizeof buf, 0), 0);  // answered, and the connection stays open
  }
  for (const auto& fds : {silent, kept_alive}) {
    for (int fd : fds)
      ASSERT_GE(fd, 0);
  }

  // Everyone else is still served at once.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(api.Call("GET", "/health").status, 200);
  // Each waiting connection costs a bounded few KiB, not an ever-growing buffer.
  const int64_t grown_ki_b = api.Process().ResidentKiB() - idle_ki_b;
  EXPECT_LT(grown_ki_b, (kSilent + kKeptAlive) * 48) << "grew by " << grown_ki_b << " KiB";

  // The request deadline (15 s for the whole request) closes the slow and the silent ones.
  EXPECT_TRUE(Eventually([&] { return ClosedByServer(dribbler); }, 20s));
  EXPECT_TRUE(Eventually([&] { return ClosedByServer(unfinished); }, 5s));
  EXPECT_TRUE(Eventually(
      [&] {
        for (int fd : silent) {
          if (!ClosedByServer(fd))
            return false;
        }
        return true;
      },
      5s));
  dribbling = false;
  drip.join();
  // The idle deadline (60 s between requests) closes the kept-alive ones.
  EXPECT_TRUE(Eventually(
      [&] {
        for (int fd : kept_alive) {
          if (!ClosedByServer(fd))
            return false;
        }
        return true;
      },
      60s));
  for (const auto& fds : {silent, kept_alive}) {
    for (int fd : fds)
      close(fd);
  }
  close(dribbler);
  close(unfinished);
  EXPECT_EQ(api.Call("GET", "/health").status, 200);
}

}  // namespace
