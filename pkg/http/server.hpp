#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "pkg/errors/error.hpp"
#include "pkg/http/router.hpp"

namespace http {

struct ServerOptions {
  std::string host;  // empty: every interface
  int64_t port = 8080;
  std::chrono::seconds read_timeout{15};   // the whole request, body included
  std::chrono::seconds write_timeout{15};  // the whole answer
  std::chrono::seconds idle_timeout{60};   // between requests of a kept-alive connection
  uint64_t max_body_bytes = 16 << 20;      // larger bodies are refused with 413 before being read
  uint32_t max_header_bytes = 64 << 10;    // larger header sections are refused with 431
  unsigned threads = 0;                    // 0: one per two cores
};

// The router's view of a parsed request from the peer address; none when the target's path does
// not decode. The body moves out of in.
std::optional<Request> MakeRequest(boost::beast::http::request<boost::beast::http::string_body>& in,
                                   std::string peer);

// HTTP/1.1 server: one coroutine per connection on a pool of I/O threads, each request routed
// through the Router. A slow client holds a coroutine, never a thread.
class Server {
 public:
  Server(boost::asio::io_context& io, const Router& router, ServerOptions opts);
  ~Server();

  // Binds and listens: "listen tcp HOST:PORT: bind: address already in use".
  Result<> Listen();
  // Accepts and serves on this thread and more until Shutdown has finished.
  void Serve();
  // Stops accepting, closes idle connections and waits for the requests in progress; false when
  // the deadline passed first.
  bool Shutdown(std::chrono::steady_clock::duration deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
