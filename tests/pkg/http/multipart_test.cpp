/*
 * Exercises the lookup of a named file part in a multipart form, from the boundary in Content-Type
 * to the part's name, file name, type and data. A helper builds a request whose header and body
 * are set separately, so a case can quote the boundary in one and write it bare in the other. The
 * refused forms reuse that body under a different Content-Type, which leaves the header as the
 * sole cause of each error.
 */
#include <gtest/gtest.h>

#include <string>

#include "pkg/http/multipart.hpp"

namespace {

// A form with one file part, its boundary written into Content-Type as given and the part's
// Content-Disposition as given.
http::Request Form(const std::string& type_params, const std::string& boundary,
                   const std::string& disposition) {
  http::Request req;
  // The parameters are appended as they come, so a case must supply its own leading semicolon.
  req.headers.Add("Content-Type", "multipart/form-data" + type_params);
  req.body = "--" + boundary + "\r\nContent-Disposition: " + disposition +
             "\r\nContent-Type: image/png\r\n\r\nPNGDATA\r\n--" + boundary + "--\r\n";
  return req;
}

// Boundaries and file names as clients write them: plain, quoted, quoted with the characters a
// quoted value may hold (';', '=', escaped quotes), and Windows paths whose backslashes stay.
TEST(Multipart, BoundariesAndNamesQuotedOrNot) {
  // A semicolon inside quotes belongs to the value, so the part named "image;" does not match
  // image. A backslash is dropped before a quote but kept before other characters, which is why
  // \"hi\" loses its backslashes and C:\Users keeps them.
  struct Case {
    const char* type_params;
    const char* boundary;  // as it appears in the body
    const char* disposition;
    const char* filename;  // empty: the part is not found
  } cases[] = {
      {"; boundary=plain", "plain", R"(form-data; name="image"; filename="a.png")", "a.png"},
      {R"(; boundary="quoted")", "quoted", R"(form-data; name="image"; filename="a.png")", "a.png"},
      {R"(; boundary="q;b")", "q;b", R"(form-data; name="image"; filename="a.png")", "a.png"},
      {R"(; boundary="x=y; z"; charset=utf-8)", "x=y; z",
       R"(form-data; name="image"; filename="a.png")", "a.png"},
      {R"(; charset=utf-8; boundary="q;b")", "q;b", R"(form-data; name="image"; filename="a.png")",
       "a.png"},
      {R"(;boundary = "sp aced")", "sp aced", R"(form-data; name=image; filename=b.png)", "b.png"},
      {"; boundary=plain", "plain", R"(form-data; name="image"; filename="semi;colon.png")",
       "semi;colon.png"},
      {"; boundary=plain", "plain", R"(form-data; name="image"; filename="say \"hi\".png")",
       R"(say "hi".png)"},
      {"; boundary=plain", "plain", R"(form-data; name="image"; filename="C:\Users\me\c.png")",
       R"(C:\Users\me\c.png)"},
      {"; boundary=plain", "plain", R"(form-data; name="other"; filename="a.png")", ""},
      {"; boundary=plain", "plain", R"(form-data; name="image;"; filename="a.png")", ""},
  };
  for (const auto& c : cases) {
    const auto req = Form(c.type_params, c.boundary, c.disposition);
    const auto file = http::FindFormFile(req, "image");
    if (std::string(c.filename).empty()) {
      EXPECT_FALSE(file) << c.type_params << " " << c.disposition;
      continue;
    }
    ASSERT_TRUE(file) << c.type_params << " " << c.disposition << ": " << file.error().Text();
    EXPECT_EQ(file->filename, c.filename) << c.type_params;
    EXPECT_EQ(file->data, "PNGDATA") << c.type_params;
    EXPECT_EQ(file->content_type, "image/png");
  }
}

TEST(Multipart, RefusedForms) {
  // An empty quoted boundary counts as a missing one. A boundary that never occurs in the body is
  // reported as the end of input, because no part is ever reached.
  struct Case {
    const char* content_type;
    const char* error;
  } cases[] = {
      {"application/json", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "no multipart boundary param in Content-Type"},
      {R"(multipart/form-data; boundary="")", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=other", "multipart: NextPart: EOF"},
  };
  for (const auto& c : cases) {
    http::Request req =
        Form("; boundary=plain", "plain", R"(form-data; name="image"; filename="a")");
    // The headers are emptied first so that the case's Content-Type is the only one in the
    // request.
    req.headers = {};
    req.headers.Add("Content-Type", c.content_type);
    const auto file = http::FindFormFile(req, "image");
    ASSERT_FALSE(file) << c.content_type;
    EXPECT_EQ(file.error().Text(), c.error) << c.content_type;
  }
}

}  // namespace
