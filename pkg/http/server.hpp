#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "pkg/errors/error.hpp"
#include "pkg/http/router.hpp"

namespace http {

struct ServerOptions {
  std::string host;  // empty: every interface
  int64_t port = 8080;
  std::chrono::seconds read_timeout{15};  // the request's head
  // A body has no deadline of its own but a pace: in every body_rate_window at least
  // body_min_rate bytes a second must arrive, or the request is answered 408 and the connection
  // closed. A large upload over a slow link goes through; a trickle does not hold a slot.
  uint64_t body_min_rate = 4096;
  std::chrono::seconds body_rate_window{10};
  std::chrono::seconds write_timeout{15};  // the whole answer
  std::chrono::seconds idle_timeout{60};   // between requests of a kept-alive connection
  uint32_t max_header_bytes = 64 << 10;    // larger header sections are refused with 431
  unsigned threads = 0;                    // 0: one per two cores
  // Open connections one client address (an IPv6 one: its /64) may hold; more are answered 429
  // and closed. Addresses for which exempt answers true (trusted proxies, which carry many
  // clients) have no cap.
  unsigned max_conns_per_address = 64;
  std::function<bool(std::string_view address)> exempt;
  // A streamed answer (an export) whose reader takes less than stream_min_rate bytes a second
  // over a whole stream_rate_window is cut off.
  uint64_t stream_min_rate = 4096;
  std::chrono::milliseconds stream_rate_window{30'000};
};

// The router's view of a parsed request from the peer address; none when the target's path does
// not decode. The body, when there is one yet, moves out of in.
std::optional<Request> MakeRequest(boost::beast::http::request<boost::beast::http::string_body>& in,
                                   std::string peer);

// Whether the head frames its body soundly: a Transfer-Encoding must end in chunked, or the body's
// end is unknown and a proxy in front may read a different request out of the same bytes.
bool FramedSoundly(const boost::beast::http::request<boost::beast::http::string_body>& head,
                   bool chunked);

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
