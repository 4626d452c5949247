#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/parser.hpp>

#include "config/config.hpp"
#include "fuzz/targets.hpp"
#include "internal/accounts/user_service.hpp"
#include "internal/middleware/middleware.hpp"
#include "internal/platform/router.hpp"
#include "pkg/context/run.hpp"
#include "pkg/http/server.hpp"
#include "pkg/pg/pool.hpp"

namespace fuzz {
namespace {

namespace bhttp = boost::beast::http;

// The service's real route table, handlers and global chain over a database that is not there:
// a statement fails to connect and its request answers 503, so every step before the database
// (parsing, routing, the token check, binding and validation) meets the input as it would live.
struct App {
  std::FILE* sink = std::fopen("/dev/null", "w");
  logger::Logger log{logger::kInfo, sink};
  std::string root;
  config::Config cfg;
  std::unique_ptr<platform::Parts> parts;
  std::unique_ptr<middleware::Middleware> mw;
  handler::Assembly assembly;
  http::Router* router = nullptr;

  explicit App(boost::asio::io_context& io) {
    char dir[] = "/tmp/kovalta-fuzz-static.XXXXXX";
    root = mkdtemp(dir) ? dir : "";
    if (std::FILE* f = std::fopen((root + "/a.txt").c_str(), "w")) {
      std::fputs("static file\n", f);
      std::fclose(f);
    }
    cfg.app.env = "production";
    cfg.app.trusted_proxies = "127.0.0.1";
    cfg.upload.upload_path = root;
    pg::PoolConfig pc;
    pc.dsn = "host=127.0.0.1 port=1 dbname=none user=none connect_timeout=1";
    parts = std::make_unique<platform::Parts>(pg::Pool::Deferred(io.get_executor(), pc), nullptr,
                                              log, cfg, kSigningKey);
    mw = std::make_unique<middleware::Middleware>(parts->Use<service::UserService>(), log,
                                                  kSigningKey);
    auto built = handler::SetupRouter(*parts, *mw);
    Check(built.has_value(), "the route table builds");
    assembly = std::move(*built);
    router = assembly.router.get();
  }

  static constexpr const char* kSigningKey = "fuzz-signing-key";
};

// A peer address per input, so the per-client rate limit rarely hides the routes.
std::string PeerFor(std::string_view data) {
  const size_t h = std::hash<std::string_view>{}(data);
  return "10." + std::to_string(h & 0xff) + "." + std::to_string((h >> 8) & 0xff) + "." +
         std::to_string((h >> 16) & 0xff);
}

}  // namespace

// Raw bytes from a client: the HTTP parser with the server's limits, the request as the router
// sees it, then the global chain, the token check and the routes.
void HttpRequest(std::string_view data) {
  static boost::asio::io_context io;
  static App app(io);
  const std::string peer = PeerFor(data);
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(64 << 10);
  parser.body_limit(1 << 20);
  parser.eager(true);
  boost::system::error_code ec;
  while (!data.empty() && !parser.is_done()) {
    const size_t used = parser.put(boost::asio::buffer(data.data(), data.size()), ec);
    if (ec || used == 0)
      break;
    data.remove_prefix(used);
  }
  if (!ec && !parser.is_done())
    parser.put_eof(ec);
  if (ec || !parser.is_done())
    return;
  auto in = parser.release();
  auto req = http::MakeRequest(in, peer);
  if (!req)
    return;
  http::Ctx c(*req, context::Context::WithTimeout(std::chrono::seconds(5)));
  context::RunSync(io, app.router->Serve(c));
  Check(c.resp.status >= 100 && c.resp.status <= 599, "a valid status");
  Check(c.resp.status != 500, "no handler fails");
}

}  // namespace fuzz
