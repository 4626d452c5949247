#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/parser.hpp>

#include "fuzz/targets.hpp"
#include "internal/core/ports/requests.hpp"
#include "internal/middleware/middleware.hpp"
#include "pkg/context/run.hpp"
#include "pkg/http/multipart.hpp"
#include "pkg/http/server.hpp"
#include "pkg/http/static.hpp"
#include "pkg/json/binder.hpp"
#include "pkg/response/response.hpp"

namespace fuzz {
namespace {

namespace bhttp = boost::beast::http;

// Stands in for a handler: reads what the real one reads (path parameters, a bound body, an
// uploaded file) and answers without a database.
template <class R>
http::HandlerFunc BindBody() {
  return [](http::Ctx& c) -> Task<void> {
    R record{};
    if (auto bound = json::BindJSON(c.req.body, record); !bound) {
      response::WriteError(c, errors::Kind::kInvalidArgument, "Invalid request body",
                           bound.error().Text());
      co_return;
    }
    response::WriteSuccess(c, 200, "{}");
  };
}

Task<void> EchoParams(http::Ctx& c) {
  std::string out = std::string(c.Param("id")) + std::string(c.Param("productId"));
  response::WriteSuccess(c, 200, "\"" + std::to_string(out.size()) + "\"");
  co_return;
}

Task<void> Upload(http::Ctx& c) {
  auto file = http::FindFormFile(c.req, "image");
  response::WriteSuccess(c, file ? 200 : 400, "{}");
  co_return;
}

// The service's route shapes and global chain, with stand-in handlers.
struct App {
  std::FILE* sink = std::fopen("/dev/null", "w");
  logger::Logger log{logger::kInfo, sink};
  std::string root;
  middleware::Middleware mw{nullptr, log, "fuzz-signing-key"};
  http::Router router{false};

  App() {
    char dir[] = "/tmp/kovalta-fuzz-static.XXXXXX";
    root = mkdtemp(dir) ? dir : "";
    if (std::FILE* f = std::fopen((root + "/a.txt").c_str(), "w")) {
      std::fputs("static file\n", f);
      std::fclose(f);
    }
    auto proxies = http::TrustedProxies::Parse("127.0.0.1");
    auto trusted = std::make_shared<const http::TrustedProxies>(std::move(*proxies));
    router.Use(middleware::Recovery(false));
    router.Use(middleware::CORSMiddleware());
    router.Use(middleware::RequestLogger(log, trusted));
    router.Use(std::make_shared<middleware::RateLimiter>(trusted)->Handler());
    router.Root().GET("/health", "HealthCheck", EchoParams);
    auto uploads = router.Group("/uploads");
    uploads.GET("/*filepath", "static", http::StaticFiles(root));
    uploads.HEAD("/*filepath", "static", http::StaticFiles(root));
    auto api = router.Group("/api/v1");
    auto auth = api.Group("/auth");
    auth.POST("/signup", "SignUp", BindBody<ports::RegisterRequest>());
    auth.POST("/login", "Login", BindBody<ports::LoginRequest>());
    auth.POST("/refresh", "RefreshToken", EchoParams);
    auto in = api.Group("", {mw.AuthMiddleware()});
    in.POST("/setup/store", "SetupStore", BindBody<ports::SetupStoreRequest>());
    in.GET("/dashboard", "GetDashboard", EchoParams);
    auto products = in.Group("/products");
    products.GET("", "ListProducts", EchoParams);
    products.POST("", "CreateProduct", BindBody<ports::CreateProductRequest>());
    products.GET("/:id", "GetProduct", EchoParams);
    products.PUT("/:id", "UpdateProduct", BindBody<ports::UpdateProductRequest>());
    products.DELETE("/:id", "DeleteProduct", EchoParams);
    products.GET("/low-stock", "GetLowStockProducts", EchoParams);
    products.POST("/:id/image", "UploadProductImage", Upload);
    auto orders = in.Group("/orders");
    orders.GET("", "ListOrders", EchoParams);
    orders.POST("", "CreateOrder", BindBody<ports::CreateOrderRequest>());
    orders.GET("/:id", "GetOrder", EchoParams);
    orders.PATCH("/:id/status", "UpdateOrderStatus", EchoParams);
    in.PATCH("/inventory/:productId", "UpdateStock", EchoParams);
    in.PUT("/settings", "UpdateSettings", BindBody<ports::UpdateSettingsRequest>());
  }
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
  static App app;
  static boost::asio::io_context io;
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
  context::RunSync(io, app.router.Serve(c));
  Check(c.resp.status >= 100 && c.resp.status <= 599, "a valid status");
  Check(c.resp.status != 500, "no handler fails");
}

}  // namespace fuzz
