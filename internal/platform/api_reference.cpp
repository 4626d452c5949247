/*
 * Serves the API's OpenAPI document and a page that shows it. A browser gets the HTML from /docs,
 * loads the script that page names, and the script then fetches the JSON named in spec-url, so the
 * paths in the HTML must match the routes registered at the end. Each route is registered under a
 * name and then described under the same name, which puts these three into the document they
 * serve.
 */
#include "internal/platform/api_reference.hpp"

#include <string_view>

// The Redoc bundle, placed in the binary by the build (generated/embedded_redoc.S).
extern "C" const char kRedocBundleBegin[];
extern "C" const char kRedocBundleEnd[];

namespace handler {
namespace {

// The page loads nothing but this server's own script and document; the policy keeps it so.
// Redoc sets styles inline and searches in a worker it starts from a blob.
constexpr std::string_view kPagePolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "worker-src 'self' blob:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

// The only inline part is the style block, which the policy's 'unsafe-inline' allows for styles. A
// script written inline here would be refused, since scripts fall under default-src 'self'.
constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kovalta API reference</title>
<style>body { margin: 0; }</style>
</head>
<body>
<redoc spec-url="/api/v1/openapi.json"></redoc>
<script type="module" src="/docs/redoc.standalone.js"></script>
</body>
</html>
)html";

// The length is the distance between the two symbols, so the bundle needs no terminating zero. The
// view points into the binary's own data and stays valid while the process runs.
std::string_view RedocBundle() {
  return {kRedocBundleBegin, static_cast<size_t>(kRedocBundleEnd - kRedocBundleBegin)};
}

Task<void> ServePage(http::Ctx& c) {
  c.SetHeader("Content-Security-Policy", std::string(kPagePolicy));
  c.SetHeader("Cache-Control", "no-cache");
  c.Write(200, "text/html; charset=utf-8", std::string(kPage));
  co_return;
}

Task<void> ServeScript(http::Ctx& c) {
  // The bundle changes only with the binary.
  c.SetHeader("Cache-Control", "public, max-age=3600");
  c.Write(200, "text/javascript; charset=utf-8", std::string(RedocBundle()));
  co_return;
}

}  // namespace

void RegisterApiReference(Routes& r, const std::shared_ptr<const std::string>& document) {
  // The lambda holds the shared pointer and reads the string at each request. Copying the text
  // here would keep it as it stood at registration, before the routes still to come were
  // described.
  r.api.GET("/openapi.json", "OpenAPIDocument", [document](http::Ctx& c) -> Task<void> {
    c.SetHeader("Cache-Control", "no-cache");
    c.Write(200, "application/json; charset=utf-8", *document);
    co_return;
  });
  r.doc.Describe("OpenAPIDocument", Operation("Read this document")
                                        .Tag("Service")
                                        .Public()
                                        .AnswerRaw(200, "The OpenAPI 3.1 document of the API.",
                                                   "application/json", boost::json::object{}));
  r.root.GET("/docs", "ReferencePage", ServePage);
  r.doc.Describe("ReferencePage", Operation("Read the API reference page")
                                      .Tag("Service")
                                      .Public()
                                      .AnswerRaw(200, "A page that renders this document.",
                                                 "text/html", record::Typed("string")));
  r.root.GET("/docs/redoc.standalone.js", "ReferencePageScript", ServeScript);
  r.doc.Describe("ReferencePageScript", Operation("Read the reference page's script")
                                            .Tag("Service")
                                            .Public()
                                            .AnswerRaw(200, "Redoc's standalone bundle.",
                                                       "text/javascript", record::Typed("string")));
}

}  // namespace handler
