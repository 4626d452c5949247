// Uploaded files kept in the database: two instances of the service on one database serve each
// other's uploads, large files come out whole and in ranges, files of an old upload folder are
// taken in at start, and slow readers hold no database connection and only a few files each.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/api.hpp"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

std::string ImageForm(const std::string& bytes) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.png\"\r\n"
         "Content-Type: image/png\r\n\r\n" +
         bytes + "\r\n--XyZ--\r\n";
}

// A PNG signature and then n bytes that run through every value, so a piece out of place shows.
std::string Png(size_t n) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  for (size_t i = 0; i < n; ++i)
    bytes += static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

TEST(Media, AnUploadThroughOneInstanceIsServedByTheOther) {
  const std::string folder_a = MakeTempDir();
  ApiServer a("[upload]\nupload_path = " + folder_a + "\nmax_file_size = 2000000\n");
  ApiServer b(a.Database().Server(), a.Database().Name());
  const std::string token = a.MerchantToken("media@example.com", "Media Shop");
  const auto created = a.Call("POST", "/api/v1/products", R"({"name":"Lamp","price":12})", token);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = Str(created.json, "data.id");

  // 700 KB: more than one piece of the stored file.
  const std::string png = Png(700'000);
  const auto up = a.Call("POST", "/api/v1/products/" + id + "/image", ImageForm(png), token,
                         {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string url = Str(up.json, "data.image_url");
  EXPECT_EQ(url, "/uploads/products/" + id + ".png");
  // Nothing was written to the first instance's folder: the database holds the file.
  struct stat st {};
  EXPECT_NE(::stat((folder_a + "/products/" + id + ".png").c_str(), &st), 0);

  const auto product = b.Call("GET", "/api/v1/products/" + id, "", token);
  EXPECT_EQ(At(product.json, "data.images"), boost::json::value({url}));
  const auto whole = Send(b.Port(), "GET", url);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), png.size());
  EXPECT_TRUE(whole.body == png) << "the served bytes differ from the uploaded ones";
  EXPECT_EQ(whole.Header("Content-Type"), "image/png");  // what the bytes are, not the name
  EXPECT_EQ(whole.Header("Content-Length"), std::to_string(png.size()));
  EXPECT_EQ(whole.Header("Content-Security-Policy"), "default-src 'none'");
  EXPECT_FALSE(whole.Header("ETag").empty());

  // A range across the boundary of two pieces, and the end of the file.
  const auto part = Send(b.Port(), "GET", url, "", {{"Range", "bytes=65400-65700"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, png.substr(65400, 301));
  EXPECT_EQ(part.Header("Content-Range"), "bytes 65400-65700/" + std::to_string(png.size()));
  const auto tail = Send(b.Port(), "GET", url, "", {{"Range", "bytes=-5"}});
  EXPECT_EQ(tail.body, png.substr(png.size() - 5));
  const auto head = Send(b.Port(), "HEAD", url);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(png.size()));
  const auto again =
      Send(b.Port(), "GET", url, "", {{"If-Modified-Since", whole.Header("Last-Modified")}});
  EXPECT_EQ(again.status, 304);

  // A new image replaces the old one for both.
  const std::string second = Png(10);
  ASSERT_EQ(b.Call("POST", "/api/v1/products/" + id + "/image", ImageForm(second), token,
                   {{"Content-Type", "multipart/form-data; boundary=XyZ"}})
                .status,
            200);
  EXPECT_EQ(Send(a.Port(), "GET", url).body, second);
  EXPECT_EQ(Send(a.Port(), "GET", "/uploads/products/missing.jpg").status, 404);
}

TEST(Media, FilesOfTheUploadFolderAreTakenInAtStartAndStayThere) {
  const std::string folder = MakeTempDir();
  ::mkdir((folder + "/products").c_str(), 0755);
  WriteFile(folder + "/products/old.jpg", "\xFF\xD8\xFF\xE0old-jpeg");
  WriteFile(folder + "/products/.old.jpg.ab12.tmp", "half written");
  ::symlink("/etc/hostname", (folder + "/products/link.jpg").c_str());
  ApiServer a("[upload]\nupload_path = " + folder + "\n");
  ASSERT_TRUE(a.Process().WaitForStdout("Imported 1 uploaded files"));
  // Another instance with no such folder serves it; the file stays where it was.
  ApiServer b(a.Database().Server(), a.Database().Name());
  const auto served = Send(b.Port(), "GET", "/uploads/products/old.jpg");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "\xFF\xD8\xFF\xE0old-jpeg");
  EXPECT_EQ(served.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(ReadFile(folder + "/products/old.jpg"), "\xFF\xD8\xFF\xE0old-jpeg");
  for (const char* skipped : {"/uploads/products/.old.jpg.ab12.tmp", "/uploads/products/link.jpg"})
    EXPECT_EQ(Send(b.Port(), "GET", skipped).status, 404) << skipped;
  // A second start takes nothing twice.
  a.KillAndRestart();
  EXPECT_EQ(a.Process().Stdout().find("Imported"), std::string::npos);
}

// A gauge of a scrape; -1 when it is not there.
double Gauge(const std::string& scrape, const std::string& name) {
  const std::string line = "\n" + name + " ";
  const size_t at = scrape.find(line);
  return at == std::string::npos ? -1 : std::stod(scrape.substr(at + line.size()));
}

// The first bytes of a reader's answer (its status line and a little more), as they come.
bool StatusLine(int fd, std::string& got) {
  char buf[32];
  const ssize_t n = recv(fd, buf, sizeof buf - std::min(got.size(), sizeof buf - 1), MSG_DONTWAIT);
  if (n > 0)
    got.append(buf, static_cast<size_t>(n));
  return got.size() >= 12;
}

// Readers that ask for a large stored file and then take nothing, two from each of eight
// addresses, more than the pool has connections: each holds its place in the answer, none a
// connection, so the pool stays free and another tenant is served; a third file to one of those
// addresses is refused at once with Retry-After, and once one of its readers leaves it is served
// again.
TEST(Media, SlowReadersHoldNoConnectionAndOneAddressAFewFilesAtOnce) {
  ApiServer api("[upload]\nstreams_per_address = 2\n[database]\nmax_open_conns = 4\n");
  const std::string token = api.MerchantToken("slow-media@example.com", "Slow Media");
  const std::string other = api.MerchantToken("other-media@example.com", "Other Media");
  const auto created = api.Call("POST", "/api/v1/products", R"({"name":"Rug","price":40})", token);
  ASSERT_EQ(created.status, 201) << created.body;
  // 2.5 MB: far more than a socket's buffers hold.
  const std::string png = Png(2'500'000);
  const auto up =
      api.Call("POST", "/api/v1/products/" + Str(created.json, "data.id") + "/image",
               ImageForm(png), token, {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string url = Str(up.json, "data.image_url");
  const auto mine = api.Call("POST", "/api/v1/products",
                             R"({"name":"Mat","price":5,"stock_quantity":100})", other);
  ASSERT_EQ(mine.status, 201) << mine.body;
  const std::string product = Str(mine.json, "data.id");

  const auto address = [](int i) { return "127.6.0." + std::to_string(1 + i); };
  std::vector<int> readers;
  for (int i = 0; i < 16; ++i) {
    readers.push_back(SlowReader(api.Port(), address(i / 2), url));
    ASSERT_GE(readers.back(), 0);
  }
  for (int fd : readers) {
    std::string got;
    ASSERT_TRUE(Eventually([&] { return StatusLine(fd, got); }, 10s));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  }

  // The readers hang; no connection is held for them, and no one waits for one.
  EXPECT_TRUE(Eventually(
      [&] {
        const std::string scrape = api.Scrape().body;
        return Gauge(scrape, "kovalta_db_pool_in_use_connections") == 0 &&
               Gauge(scrape, "kovalta_db_pool_waiters") == 0;
      },
      10s));
  // Another tenant reads and writes.
  EXPECT_EQ(api.Call("GET", "/api/v1/products/" + product, "", other).status, 200);
  const auto order = api.Call("POST", "/api/v1/orders",
                              R"({"customer_name":"Ada","items":[{"product_id":")" + product +
                                  R"(","quantity":1,"unit_price":5}]})",
                              other);
  EXPECT_EQ(order.status, 201) << order.body;
  // Another address is sent the whole file.
  const auto whole = Send(api.Port(), "GET", url, "", {}, "127.6.1.1");
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == png) << "the served bytes differ from the uploaded ones";

  // A third file to an address that has two on their way: refused at once, closed.
  const int third = SlowReader(api.Port(), address(0), url);
  std::string refused;
  ASSERT_TRUE(Eventually([&] { return ClosedByServer(third, refused); }, 10s));
  close(third);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 429")) << refused;
  EXPECT_NE(refused.find("Retry-After: 2\r\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find(R"("message":"Too many files at once")"), std::string::npos) << refused;
  // HEAD sends no file but is counted while it runs; the address's HEAD is refused too.
  EXPECT_EQ(Send(api.Port(), "HEAD", url, "", {}, address(0)).status, 429);

  // One of its readers leaves: its place is given back.
  close(readers[0]);
  readers.erase(readers.begin());
  EXPECT_TRUE(Eventually(
      [&] { return Send(api.Port(), "HEAD", url, "", {}, address(0)).status == 200; }, 15s));
  for (int fd : readers)
    close(fd);
}

}  // namespace
