// A front end on another origin, as a browser runs it: a page served on one loopback port calls
// the API on another from headless Chromium, with the headers of safe retries and conditional
// changes, and reads the answer headers they give back.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "tests/support/api.hpp"

namespace {

using namespace testing_support;

// A folder served over HTTP on a loopback port of its own (Python's http.server): the page's
// origin is http://127.0.0.1:<port>.
class PageServer {
 public:
  explicit PageServer(std::string dir) : dir_(std::move(dir)), port_(FreePort()) {
    pid_ = SpawnLogged({"/usr/bin/python3", "-m", "http.server", std::to_string(port_), "--bind",
                        "127.0.0.1", "--directory", dir_},
                       dir_ + "/.server.log", LogMode::kTruncate);
    for (int i = 0; i < 200 && Send(port_, "GET", "/").status == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~PageServer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;
  [[nodiscard]] std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string dir_;
  int port_;
  int pid_ = -1;
};

// What the page's script found, as it wrote it into the page once done.
boost::json::object RunPage(const std::string& url) {
  const std::string profile = MakeTempDir();
  const std::string dom = CommandOutput(
      "chromium --headless=new --no-sandbox --disable-gpu --disable-dev-shm-usage "
      "--no-first-run --user-data-dir=" +
      profile + " --virtual-time-budget=20000 --dump-dom '" + url + "' 2>/dev/null");
  std::filesystem::remove_all(profile);
  const size_t start = dom.find("<pre id=\"out\">");
  const size_t end = dom.find("</pre>", start);
  if (start == std::string::npos || end == std::string::npos)
    return {{"dom", dom}};
  std::string text = dom.substr(start + 14, end - start - 14);
  for (auto [from, to] :
       {std::pair{"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
      text.replace(at, std::string_view(from).size(), to);
  }
  boost::system::error_code ec;
  auto parsed = boost::json::parse(text, ec);
  if (ec || !parsed.is_object())
    return {{"dom", dom}};
  return parsed.as_object();
}

// The page: an order sent twice with one Idempotency-Key, the order read for its ETag, a status
// change with If-Match, and the same change again with the tag it no longer has. Credentials are
// included, as a front end using cookies would send them.
std::string Page(int api_port, const std::string& token, const std::string& product) {
  return R"(<!doctype html><html><body><pre id="out"></pre><script>
const api = "http://127.0.0.1:)" +
         std::to_string(api_port) + R"(/api/v1";
const auth = {"Authorization": "Bearer )" +
         token + R"("};
const out = {};
async function call(method, path, headers, body) {
  const r = await fetch(api + path, {method, credentials: "include", body,
      headers: Object.assign({}, auth, body ? {"Content-Type": "application/json"} : {}, headers)});
  return {status: r.status, headers: r.headers, json: await r.json()};
}
async function run() {
  const order = JSON.stringify({customer_name: "Ada",
      items: [{product_id: ")" +
         product + R"(", quantity: 1, unit_price: 5}]});
  const first = await call("POST", "/orders", {"Idempotency-Key": "page-order-1"}, order);
  out.created = first.status;
  out.first_replayed = first.headers.get("Idempotent-Replayed");
  out.request_id = first.headers.get("X-Request-ID");
  const again = await call("POST", "/orders", {"Idempotency-Key": "page-order-1"}, order);
  out.again = again.status;
  out.replayed = again.headers.get("Idempotent-Replayed");
  out.same_order = again.json.data.id === first.json.data.id;
  const id = first.json.data.id;
  const read = await call("GET", "/orders/" + id, {});
  out.etag = read.headers.get("ETag");
  out.ratelimit = read.headers.get("RateLimit");
  out.ratelimit_policy = read.headers.get("RateLimit-Policy");
  const status = JSON.stringify({status: "CONFIRMED"});
  const changed = await call("PATCH", "/orders/" + id + "/status", {"If-Match": out.etag}, status);
  out.changed = changed.status;
  const stale = await call("PATCH", "/orders/" + id + "/status", {"If-Match": out.etag}, status);
  out.stale = stale.status;
  out.current_etag = stale.headers.get("ETag");
}
run().catch(e => { out.error = String(e); })
     .finally(() => { document.getElementById("out").textContent = JSON.stringify(out); });
</script></body></html>)";
}

TEST(CrossOrigin, APageOfANamedOriginUsesRetriesAndConditionalChanges) {
  ASSERT_FALSE(CommandOutput("command -v chromium").empty())
      << "chromium is missing: scripts/install-deps installs it";
  const std::string named = MakeTempDir(), other = MakeTempDir();
  PageServer page(named), stranger(other);
  ApiServer api("[app]\ncors_origins = " + page.Origin() + "\n");
  const std::string token = api.MerchantToken("cors-page@example.com", "Cross Origin Shop");
  const auto product = api.Call("POST", "/api/v1/products",
                                R"({"name":"Mug","price":5,"stock_quantity":10})", token);
  ASSERT_EQ(product.status, 201) << product.body;
  const std::string html = Page(api.Port(), token, Str(product.json, "data.id"));
  WriteFile(named + "/page.html", html);
  WriteFile(other + "/page.html", html);

  const auto found = RunPage(page.Origin() + "/page.html");
  ASSERT_FALSE(found.contains("dom")) << "the page wrote no result:\n" << Str(found, "dom");
  ASSERT_FALSE(found.contains("error")) << Str(found, "error");
  EXPECT_EQ(At(found, "created"), 201);
  EXPECT_TRUE(At(found, "first_replayed").is_null());
  EXPECT_FALSE(Str(found, "request_id").empty());
  EXPECT_EQ(At(found, "again"), 201);
  EXPECT_EQ(Str(found, "replayed"), "true");
  EXPECT_EQ(At(found, "same_order"), true);
  EXPECT_FALSE(Str(found, "etag").empty());
  EXPECT_FALSE(Str(found, "ratelimit").empty());
  EXPECT_FALSE(Str(found, "ratelimit_policy").empty());
  EXPECT_EQ(At(found, "changed"), 200);
  EXPECT_EQ(At(found, "stale"), 412);
  EXPECT_FALSE(Str(found, "current_etag").empty());
  EXPECT_NE(Str(found, "current_etag"), Str(found, "etag"));

  // The same page from an origin the server does not name: the browser stops at the preflight,
  // so no order is made.
  const auto refused = RunPage(stranger.Origin() + "/page.html");
  EXPECT_NE(Str(refused, "error").find("TypeError"), std::string::npos) << refused;
  const auto orders = api.Call("GET", "/api/v1/orders", "", token);
  EXPECT_EQ(At(orders.json, "data.total"), 1) << orders.body;
}

}  // namespace
