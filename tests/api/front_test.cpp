/*
 * Starts one real server process against its own test database and a temporary folder, then checks
 * over HTTP what it answers around the API proper: the health check, preflight requests, unknown
 * routes and uploaded files. The suite setup writes the files and the config, launches the process
 * and waits until it answers, and the tests then share that process, its port and its captured
 * output. Because the log is shared too, a test that looks at it must allow for lines left by
 * earlier requests. The last test needs no server and calls the path cleaner directly.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "pkg/http/static.hpp"
#include "tests/support/pg.hpp"
#include "tests/support/process.hpp"

namespace {

using testing_support::HttpReply;
using testing_support::Send;
using testing_support::SendRaw;

// The real server with an upload folder holding a few files, and a secret beside it.
class FrontTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db = new testing_support::TestDatabase();
    dir = testing_support::MakeTempDir();
    mkdir((dir + "/uploads").c_str(), 0755);
    mkdir((dir + "/uploads/products").c_str(), 0755);
    // Four marker bytes and 21 characters of text make 25 bytes, the size that the range and HEAD
    // checks count on.
    testing_support::WriteFile(dir + "/uploads/products/a.jpg",
                               "\xFF\xD8\xFF\xE0jpeg-bytes-0123456789");
    // With no extension in the name, only the leading PNG signature can tell the server the
    // content type.
    testing_support::WriteFile(dir + "/uploads/noext", "\x89PNG\r\n\x1a\nrest");
    testing_support::WriteFile(dir + "/secret.txt", "do not serve");
    // The link sits inside the upload folder but its target lies outside, so a check of the path's
    // text alone would let it through.
    symlink((dir + "/secret.txt").c_str(), (dir + "/uploads/link.txt").c_str());
    // The port is picked before the config is written, since the server learns it only from there.
    port = testing_support::FreePort();
    const auto& s = db->Server();
    testing_support::WriteFile(
        dir + "/config.yaml",
        "[app]\nhost = 127.0.0.1\nport = " + std::to_string(port) +
            "\ndebug = false\n[database]\nhost = " + s.host + "\nport = " + s.port +
            "\nusername = " + s.user + "\npassword = `" + s.password + "`\nname = " + db->Name() +
            "\nsslmode = disable\n[jwt]\nsecret = k\n[upload]\nupload_path = " + dir +
            "/uploads\n[metrics]\nlisten =\n");
    server = new testing_support::ServerProcess(dir);
    ASSERT_TRUE(server->WaitForStdout("Starting Kovalta API server"));
    // The startup line alone does not prove that the port answers, so this polls until a reply
    // carries a status, at most 100 times with 50 ms between tries.
    for (int i = 0; i < 100 && Send(port, "GET", "/health").status == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The server is stopped and waited for before its database is deleted, so it never runs without
  // it.
  static void TearDownTestSuite() {
    server->Signal(SIGTERM);
    server->WaitExit();
    delete server;
    delete db;
  }

  static inline testing_support::TestDatabase* db = nullptr;
  static inline testing_support::ServerProcess* server = nullptr;
  static inline std::string dir;
  static inline int port = 0;
};

TEST_F(FrontTest, HealthIsOutsideTheEnvelope) {
  const auto r = Send(port, "GET", "/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  // The whole body must match, so an extra field, another key order or a wrapper around it fails.
  // The fraction of a second may be absent or have one to nine digits.
  EXPECT_TRUE(std::regex_match(
      r.body,
      std::regex(
          R"(\{"status":"healthy","timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z","version":"1\.0\.0"\})")))
      << r.body;
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
}

TEST_F(FrontTest, OptionsAnswers204WithoutALogLine) {
  // Output up to this offset belongs to earlier requests and is left out of the search below.
  const size_t before = server->Stdout().size();
  const auto r =
      Send(port, "OPTIONS", "/api/v1/products", "", {{"Authorization", "Bearer nonsense"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  // Any origin by default, so never with credentials (a browser refuses "*" with them).
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "");
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers"),
            "Authorization, Content-Type, Idempotency-Key, If-Match, If-None-Match, X-Request-ID");
  EXPECT_EQ(r.Header("Access-Control-Max-Age"), "600");
  Send(port, "GET", "/health");  // a logged request to wait for
  ASSERT_TRUE(server->WaitForStdout("GET /health"));
  EXPECT_EQ(server->Stdout().substr(before).find("OPTIONS"), std::string::npos);
}

TEST_F(FrontTest, RouterAnswersOutsideTheTable) {
  // A known path with the wrong method gets the same plain 404 as an unknown path, not a 405.
  const auto missing = Send(port, "DELETE", "/health");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");
  EXPECT_EQ(missing.Header("Content-Type"), "text/plain");
  EXPECT_EQ(missing.Header("Access-Control-Allow-Origin"), "*");
  const auto redirect = Send(port, "GET", "/health/");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "/health");
  ASSERT_TRUE(server->WaitForStdout("] DELETE /health 404 "));
}

TEST_F(FrontTest, StaticFilesStayInsideTheUploadFolder) {
  const auto file = Send(port, "GET", "/uploads/products/a.jpg");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(file.body, "\xFF\xD8\xFF\xE0jpeg-bytes-0123456789");
  EXPECT_FALSE(file.Header("Last-Modified").empty());
  // An upload opened in a browser runs nothing and loads nothing.
  EXPECT_EQ(file.Header("Content-Security-Policy"), "default-src 'none'");
  EXPECT_EQ(file.Header("X-Content-Type-Options"), "nosniff");

  EXPECT_EQ(Send(port, "GET", "/uploads/noext").Header("Content-Type"), "image/png");

  const char* refused[] = {"/uploads/../secret.txt",
                           "/uploads/%2e%2e/secret.txt",
                           "/uploads/products/../../secret.txt",
                           "/uploads/..%2fsecret.txt",
                           "/uploads/link.txt",
                           "/uploads/products",
                           "/uploads/products/",
                           "/uploads/missing.jpg",
                           "/uploads/"};
  for (const char* path : refused) {
    // The request is written out by hand so that dot segments and percent escapes are sent exactly
    // as listed.
    const auto r = SendRaw(
        port, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // Either refusal will do, a 404 or a redirect; what counts is that the secret's text is never
    // in the body.
    EXPECT_TRUE(r.status == 404 || r.status == 301) << path << " " << r.status;
    EXPECT_EQ(r.body.find("do not serve"), std::string::npos) << path;
  }
  // The redirect leads to the folder itself, which is among the refused paths above, so no listing
  // is reached this way.
  const auto index = Send(port, "GET", "/uploads/products/index.html");
  EXPECT_EQ(index.status, 301);
  EXPECT_EQ(index.Header("Location"), "./");
}

TEST_F(FrontTest, StaticFilesRangesAndConditionalRequests) {
  // Both ends of a range are included: bytes 4 to 8 are the five characters after the four marker
  // bytes.
  const auto part = Send(port, "GET", "/uploads/products/a.jpg", "", {{"Range", "bytes=4-8"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "jpeg-");
  EXPECT_EQ(part.Header("Content-Range"), "bytes 4-8/25");
  // A range without a start counts from the end, so this asks for the last three bytes.
  const auto tail = Send(port, "GET", "/uploads/products/a.jpg", "", {{"Range", "bytes=-3"}});
  EXPECT_EQ(tail.body, "789");
  // Byte 100 lies past the 25 that exist, so nothing can be served and the answer states only the
  // full size.
  const auto outside = Send(port, "GET", "/uploads/products/a.jpg", "", {{"Range", "bytes=100-"}});
  EXPECT_EQ(outside.status, 416);
  EXPECT_EQ(outside.Header("Content-Range"), "bytes */25");

  const auto first = Send(port, "GET", "/uploads/products/a.jpg");
  // Sending back the server's own date must count as unchanged, so equal times give 304 and not
  // just later ones.
  const auto again = Send(port, "GET", "/uploads/products/a.jpg", "",
                          {{"If-Modified-Since", first.Header("Last-Modified")}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  const auto older = Send(port, "GET", "/uploads/products/a.jpg", "",
                          {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(older.status, 200);
  const auto head = Send(port, "HEAD", "/uploads/products/a.jpg");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("Content-Length"), "25");
}

// Parent steps at the root are dropped: in "/a/../../b" the first one removes "a", the second has
// nothing left to remove, and "b" gives "/b". Empty and "." segments vanish, a missing leading
// slash is added, and a trailing one survives, as "a//b/./c/" shows.
TEST(CleanPath, NeverClimbsAboveRoot) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "/"},       {"/", "/"},           {"/a/b", "/a/b"},
               {"/../x", "/x"}, {"/a/../../b", "/b"}, {"a//b/./c/", "/a/b/c"},
               {"/a/..", "/"}};
  for (const auto& c : cases)
    EXPECT_EQ(http::CleanPath(c.in), c.want) << c.in;
}

}  // namespace
