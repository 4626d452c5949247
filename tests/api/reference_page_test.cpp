// The API reference page as a reader meets it: opened in a real browser (headless Chromium), it
// renders the served document with nothing fetched from elsewhere.
#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/api.hpp"

namespace {

using namespace testing_support;

// The DOM of a page after its scripts ran, as headless Chromium leaves it.
std::string RenderedDom(const std::string& url) {
  const std::string profile = MakeTempDir();
  const std::string dom = CommandOutput(
      "chromium --headless=new --no-sandbox --disable-gpu --disable-dev-shm-usage "
      "--no-first-run --user-data-dir=" +
      profile + " --virtual-time-budget=20000 --window-size=1280,900 --dump-dom '" + url +
      "' 2>/dev/null");
  CommandOutput("rm -rf '" + profile + "'");
  return dom;
}

// The text of an HTML document: tags dropped, runs of white space one space, lower case.
std::string VisibleText(const std::string& html) {
  std::string out;
  bool in_tag = false, space = false;
  for (const char ch : html) {
    if (ch == '<' || ch == '>') {
      in_tag = ch == '<';
      space = true;
      continue;
    }
    if (in_tag)
      continue;
    if (std::isspace(static_cast<unsigned char>(ch)) != 0) {
      space = true;
      continue;
    }
    if (space && !out.empty())
      out += ' ';
    space = false;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return out;
}

TEST(ReferencePage, RendersTheDocumentInABrowser) {
  ASSERT_FALSE(CommandOutput("command -v chromium").empty())
      << "chromium is missing: scripts/install-deps installs it";
  ApiServer api;
  const auto page = Send(api.Port(), "GET", "/docs");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.Header("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(page.Header("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
  const auto script = Send(api.Port(), "GET", "/docs/redoc.standalone.js");
  ASSERT_EQ(script.status, 200);
  EXPECT_GT(script.body.size(), 1000000u);

  const std::string dom = RenderedDom("http://127.0.0.1:" + std::to_string(api.Port()) + "/docs");
  ASSERT_FALSE(dom.empty()) << "chromium gave no page";
  // What a reader sees: the text of the page, markup taken out, case folded (the page shows
  // methods in capitals by its style).
  const std::string text = VisibleText(dom);
  for (const char* shown : {"kovalta api", "the back end of a selling tool", "post /api/v1/orders",
                            "get /api/v1/products/{id}", "patch /api/v1/inventory/{productid}"}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown << " not shown:\n"
                                                   << text.substr(0, 3000);
  }
  // It did not show a failure to read or parse the document.
  EXPECT_EQ(text.find("something went wrong"), std::string::npos) << text.substr(0, 3000);
}

}  // namespace
