// What one client can make the server hold: bodies judged before they are read, refused before
// they are read when the request is not let through, framing that cannot smuggle a request,
// connections per address, and memory under many large bodies or slow readers.
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/api.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

void SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      return;
    sent += static_cast<size_t>(n);
  }
}

// One answer read off a connection: its head, then as many body bytes as it announces.
struct Answer {
  std::string head, body;
  [[nodiscard]] int Status() const { return head.size() > 12 ? std::atoi(head.c_str() + 9) : 0; }
};
Answer ReadAnswer(int fd) {
  Answer a;
  char ch;
  while (a.head.find("\r\n\r\n") == std::string::npos && recv(fd, &ch, 1, 0) == 1)
    a.head += ch;
  size_t length = 0;
  if (const size_t at = a.head.find("Content-Length: "); at != std::string::npos)
    length = std::strtoull(a.head.c_str() + at + 16, nullptr, 10);
  char buf[4096];
  while (a.body.size() < length) {
    const ssize_t n = recv(fd, buf, std::min(sizeof buf, length - a.body.size()), 0);
    if (n <= 0)
      break;
    a.body.append(buf, static_cast<size_t>(n));
  }
  return a;
}

// True when the server has closed the connection (what is left to read is dropped).
bool ClosedByServer(int fd, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
      return true;
    if (n < 0)
      std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string Source(int i) {
  return "127.4." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
}

std::string Head(const std::string& method, const std::string& path, const std::string& token,
                 const std::string& framing) {
  std::string head = method + " " + path + " HTTP/1.1\r\nHost: x\r\n";
  if (!token.empty())
    head += "Authorization: Bearer " + token + "\r\n";
  return head + "Content-Type: application/json\r\n" + framing + "\r\n";
}

class RequestLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    api = new ApiServer("[upload]\nupload_path = " + MakeTempDir() + "\n");
    token = new std::string(api->MerchantToken("limits@example.com", "Limits Shop"));
  }
  static void TearDownTestSuite() {
    delete token;
    delete api;
  }
  static ApiServer* api;
  static std::string* token;
};
ApiServer* RequestLimits::api = nullptr;
std::string* RequestLimits::token = nullptr;

// Each request sends only its head: the answer comes without the server waiting for a body.
TEST_F(RequestLimits, BodiesAreJudgedBeforeTheyAreRead) {
  struct Case {
    const char* what;
    std::string method, path;
    bool signed_in;
    std::string framing;
    int status;
  } cases[] = {
      {"no token: refused before the body", "POST", "/api/v1/products", false,
       "Content-Length: 11000000\r\n", 401},
      {"too large for a JSON body", "POST", "/api/v1/products", true, "Content-Length: 1048577\r\n",
       413},
      {"too large for login", "POST", "/api/v1/auth/login", false, "Content-Length: 2000000\r\n",
       413},
      {"no route: never read", "POST", "/api/v1/nowhere", true, "Content-Length: 5000000\r\n", 404},
  };
  for (const auto& c : cases) {
    const int fd = Connect(api->Port());
    ASSERT_GE(fd, 0);
    SendAll(fd, Head(c.method, c.path, c.signed_in ? *token : "", c.framing));
    const Answer a = ReadAnswer(fd);
    EXPECT_EQ(a.Status(), c.status) << c.what << "\n" << a.head;
    // The unread body cannot be told from a next request: the connection ends.
    EXPECT_NE(a.head.find("Connection: close"), std::string::npos) << c.what;
    EXPECT_TRUE(ClosedByServer(fd, 5s)) << c.what;
    close(fd);
  }
}

TEST_F(RequestLimits, AChunkedBodyIsCutOffAtItsRoutesLimit) {
  const int fd = Connect(api->Port());
  ASSERT_GE(fd, 0);
  SendAll(fd, Head("POST", "/api/v1/products", *token, "Transfer-Encoding: chunked\r\n"));
  const std::string chunk(64 << 10, ' ');
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  for (int i = 0; i < 20; ++i)  // 1.25 MiB, past the 1 MiB of a JSON body
    SendAll(fd, size + chunk + "\r\n");
  EXPECT_EQ(ReadAnswer(fd).Status(), 413);
  close(fd);

  // A body within the limit, chunked, is read whole.
  const int ok = Connect(api->Port());
  const std::string body = R"({"name":"Chunked","price":3})";
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  SendAll(ok, Head("POST", "/api/v1/products", *token, "Transfer-Encoding: chunked\r\n") + size +
                  body + "\r\n0\r\n\r\n");
  EXPECT_EQ(ReadAnswer(ok).Status(), 201);
  close(ok);
}

TEST_F(RequestLimits, AnImageUploadMayBeLargerThanAJsonBody) {
  const auto created =
      api->Call("POST", "/api/v1/products", R"({"name":"Pictured","price":4})", *token);
  ASSERT_EQ(created.status, 201);
  const std::string id = Str(created.json, "data.id");
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2 << 20, 'p');
  const std::string form =
      "--b\r\nContent-Disposition: form-data; name=\"image\"; "
      "filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\n" +
      png + "\r\n--b--\r\n";
  const auto r = api->Call("POST", "/api/v1/products/" + id + "/image", form, *token,
                           {{"Content-Type", "multipart/form-data; boundary=b"}});
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(RequestLimits, ContinueIsSentOnlyOnceTheRequestIsLetThrough) {
  const std::string body = R"({"name":"Expected","price":5})";
  const std::string framing =
      "Content-Length: " + std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n";

  const int fd = Connect(api->Port());
  SendAll(fd, Head("POST", "/api/v1/products", *token, framing));
  const Answer go_ahead = ReadAnswer(fd);
  EXPECT_EQ(go_ahead.head, "HTTP/1.1 100 Continue\r\n\r\n");
  SendAll(fd, body);
  EXPECT_EQ(ReadAnswer(fd).Status(), 201);
  close(fd);

  // Without a token the final answer comes at once, and no body is asked for.
  const int refused = Connect(api->Port());
  SendAll(refused, Head("POST", "/api/v1/products", "", framing));
  EXPECT_EQ(ReadAnswer(refused).Status(), 401);
  close(refused);
}

// A body whose end is not known for sure is refused with the connection, so no request can hide
// in it for a proxy in front to read differently.
TEST_F(RequestLimits, ATransferEncodingMustEndInChunked) {
  const char* framings[] = {
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: chunked, gzip\r\n",
      "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n",
      "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
  };
  for (const char* framing : framings) {
    const int fd = Connect(api->Port());
    SendAll(fd, Head("POST", "/api/v1/auth/login", "", framing) +
                    "0\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    const Answer a = ReadAnswer(fd);
    EXPECT_EQ(a.Status(), 400) << framing << a.head;
    EXPECT_TRUE(ClosedByServer(fd, 5s)) << framing;  // the hidden GET is never answered
    close(fd);
  }
}

TEST(ConnectionsPerAddress, OneAddressGetsItsShareAndTrustedProxiesAreExempt) {
  ApiServer api("[app]\nmax_conns_per_address = 3\ntrusted_proxies = 127.5.0.9\n");
  std::vector<int> held;
  held.reserve(3);
  for (int i = 0; i < 3; ++i)
    held.push_back(Connect(api.Port(), "127.5.0.1"));
  for (int fd : held) {  // each is served
    SendAll(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(ReadAnswer(fd).Status(), 200);
  }
  const int extra = Connect(api.Port(), "127.5.0.1");
  EXPECT_EQ(ReadAnswer(extra).Status(), 429);
  EXPECT_TRUE(ClosedByServer(extra, 5s));
  close(extra);

  // Another address is not affected, nor is a proxy carrying many clients.
  EXPECT_EQ(SendRaw(api.Port(), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                    "127.5.0.2")
                .status,
            200);
  std::vector<int> proxied;
  for (int i = 0; i < 6; ++i) {
    proxied.push_back(Connect(api.Port(), "127.5.0.9"));
    SendAll(proxied.back(), "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(ReadAnswer(proxied.back()).Status(), 200) << i;
  }

  // A closed connection gives its place back.
  close(held.back());
  held.pop_back();
  EXPECT_TRUE(Eventually(
      [&] {
        return SendRaw(api.Port(), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                       "127.5.0.1")
                   .status == 200;
      },
      5s));
  for (int fd : held)
    close(fd);
  for (int fd : proxied)
    close(fd);
}

// 200 clients without a login each announce an 11 MB body and send a megabyte of it.
TEST(MemoryUnderAttack, LargeBodiesWithoutALoginCostNoMemory) {
  ApiServer api;
  const int64_t before = api.Process().ResidentKiB();
  const std::string mega(1 << 20, 'x');
  std::vector<int> clients;
  for (int i = 0; i < 200; ++i) {
    const int fd = Connect(api.Port(), Source(i));
    ASSERT_GE(fd, 0);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    const std::string head =
        Head("POST", "/api/v1/products", "", "Content-Length: 11000000\r\n") + mega;
    (void)send(fd, head.data(), head.size(), MSG_NOSIGNAL);  // as much as the socket takes
    clients.push_back(fd);
  }
  // Growth, not the whole: the sanitizers of the test build hold far more than the server.
  const int64_t grown = api.Process().ResidentKiB() - before;
  EXPECT_LT(grown, 64 << 10) << "grew by " << grown << " KiB";
  std::printf("resident growth under 200 bodies: %lld KiB\n", static_cast<long long>(grown));
  for (int fd : clients)
    close(fd);
  EXPECT_EQ(api.Call("GET", "/health").status, 200);
}

// 150 clients ask for a 9 MB image and read none of it. The file is served from the database a
// piece at a time, each piece a fresh allocation: the sanitizers' quarantine of freed memory is
// kept small here, so the figure is what the server holds, not what it has let go.
TEST(MemoryUnderAttack, SlowReadersOfALargeFileHoldAPieceEach) {
  const std::string dir = MakeTempDir();
  WriteFile(dir + "/big.jpg", std::string(9 << 20, 'j'));
  const char* asan = std::getenv("ASAN_OPTIONS");
  ApiServer api("[upload]\nupload_path = " + dir + "\n",
                {{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                      ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64"}});
  const int64_t before = api.Process().ResidentKiB();
  std::vector<int> readers;
  for (int i = 0; i < 150; ++i) {
    const int fd = Connect(api.Port(), Source(i));
    ASSERT_GE(fd, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    SendAll(fd, "GET /uploads/big.jpg HTTP/1.1\r\nHost: x\r\n\r\n");
    readers.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  const int64_t grown = api.Process().ResidentKiB() - before;
  EXPECT_LT(grown, 64 << 10) << "grew by " << grown << " KiB";
  std::printf("resident growth under 150 readers: %lld KiB\n", static_cast<long long>(grown));

  // The file arrives whole for a client that reads it.
  const auto whole = Send(api.Port(), "GET", "/uploads/big.jpg");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 9u << 20);
  for (int fd : readers)
    close(fd);
}

}  // namespace
