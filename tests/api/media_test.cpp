// Uploaded files kept in the database: two instances of the service on one database serve each
// other's uploads, large files come out whole and in ranges, and files of an old upload folder
// are taken in at start.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/api.hpp"

namespace {

using namespace testing_support;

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
  EXPECT_EQ(url, "/uploads/products/" + id + ".jpg");
  // Nothing was written to the first instance's folder: the database holds the file.
  struct stat st {};
  EXPECT_NE(::stat((folder_a + "/products/" + id + ".jpg").c_str(), &st), 0);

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

}  // namespace
