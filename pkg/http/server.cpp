#include "pkg/http/server.hpp"

#include "pkg/http/clientip.hpp"
#include "pkg/http/request_id.hpp"

#include "pkg/http/query.hpp"
#include "pkg/timeutil/timeutil.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Tcp = asio::ip::tcp;

namespace {

// How often handlers still running are looked for, to watch their clients. Watching costs an
// epoll_ctl per wait; most answers are ready before the next look, and never need one.
constexpr auto kSlowHandlerScan = std::chrono::milliseconds(100);

std::string PeerAddress(const Tcp::socket& sock) {
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec)
    return "";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

// The addresses of one IPv6 /64 share their connections' cap, as they share a rate limit.
std::string PeerKey(const std::string& peer) {
  return ClientKey(peer).value_or(peer);
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z')
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

std::optional<Request> MakeRequest(bhttp::request<bhttp::string_body>& in, std::string peer) {
  Request req;
  req.method = std::string(in.method_string());
  const std::string_view target = in.target();
  const size_t q = target.find('?');
  auto path = PercentDecode(target.substr(0, q), false, true);
  if (!path)
    return std::nullopt;
  req.path = std::move(*path);
  if (q != std::string_view::npos)
    req.raw_query = std::string(target.substr(q + 1));
  for (const auto& field : in) {
    req.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  req.body = std::move(in.body());
  req.peer_address = std::move(peer);
  return req;
}

bool FramedSoundly(const bhttp::request<bhttp::string_body>& head, bool chunked) {
  return chunked || head.find(bhttp::field::transfer_encoding) == head.end();
}

struct Server::Impl {
  struct Session {
    explicit Session(Tcp::socket sock) : peer(PeerAddress(sock)), stream(std::move(sock)) {}
    std::string peer;  // the address of the other end, read once per connection
    beast::tcp_stream stream;
    bool busy = false;     // a request is being read, handled or answered
    bool closing = false;  // shut down after the current request
    // The client-departure watch, armed only for a handler that is still running at two looks
    // of the scan in a row. Touched on the session's strand, except handling (read by the scan).
    std::optional<context::Context> unwatched;  // the running handler's, until watched
    uint64_t handled = 0;                       // requests handed to a handler so far
    uint64_t seen_running = 0;                  // the request the last look found running
    bool watching = false;                      // a wait on the socket is armed
    std::atomic<bool> handling{false};          // a handler runs: worth a look
    // The running request only reads: the end of the client's side (FIN) cancels it too.
    bool fin_cancels = false;
  };
  using Parser = bhttp::request_parser<bhttp::string_body>;
  class SessionBody;

  Impl(asio::io_context& io, const Router& router, ServerOptions opts)
      : io(io), router(router), opts(std::move(opts)), acceptor(asio::make_strand(io)) {}

  asio::io_context& io;
  const Router& router;
  ServerOptions opts;
  Tcp::acceptor acceptor;
  std::mutex mu;
  std::condition_variable drained;
  std::set<std::shared_ptr<Session>> sessions;
  std::map<std::string, unsigned, std::less<>> per_address;  // open sessions by PeerKey
  bool shutting_down = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  Task<void> Accept();
  // Looks at the running handlers every kSlowHandlerScan and watches the clients of those that
  // run on from one look to the next.
  Task<void> ScanSlowHandlers();
  static void LookAt(const std::shared_ptr<Session>& s);
  static void BeginWatch(Session& s, const context::Context& ctx);
  static void EndWatch(Session& s);
  // Registers a new session; false when its address already holds its share of connections.
  bool Admit(const std::shared_ptr<Session>& s);
  Task<void> Refuse(std::shared_ptr<Session> s);
  Task<void> Run(std::shared_ptr<Session> s);
  Task<void> Answer(std::shared_ptr<Session> s, beast::flat_buffer& buffer, Parser& parser,
                    bool& keep_alive);
  Task<void> WritePlain(Session& s, bhttp::status status, const char* text);
  Task<boost::system::error_code> WriteFile(Session& s, bhttp::response<bhttp::empty_body>& head,
                                            const FileRegion& file);
  Task<boost::system::error_code> WriteStream(Session& s, bhttp::response<bhttp::empty_body>& head,
                                              BodyStream& body, bool chunked);
  Task<void> DrainAndClose(Session& s);
  static void WatchPeer(const std::shared_ptr<Session>& s, const context::Context& ctx);
  void Forget(const std::shared_ptr<Session>& s);
};

// The body of the request in progress, read from the session when the chain asks for it.
class Server::Impl::SessionBody final : public BodySource {
 public:
  SessionBody(std::shared_ptr<Session> s, beast::flat_buffer& buffer, Parser& parser,
              const ServerOptions& opts)
      : s_(std::move(s)), buffer_(buffer), parser_(parser), opts_(opts) {}

  Task<bool> Read(Ctx& c, uint64_t limit) override {
    if (parser_.is_done()) {
      c.req.body = std::move(parser_.get().body());
      co_return true;
    }
    // A declared length is judged before a byte of the body is read; a chunked body as it comes.
    if (auto length = parser_.content_length(); length && *length > limit) {
      c.Write(413, "text/plain; charset=utf-8", "413 Request Entity Too Large");
      co_return false;
    }
    parser_.body_limit(limit);
    boost::system::error_code ec;
    if (ExpectsContinue()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      s_->stream.expires_after(opts_.write_timeout);
      co_await asio::async_write(s_->stream, asio::buffer(kContinue.data(), kContinue.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec)
        co_return Gone(c);
    }
    if (co_await ReadPaced(ec)) {
      c.Write(408, "application/json; charset=utf-8", TooSlow());
      co_return false;
    }
    if (ec == bhttp::error::body_limit) {
      c.Write(413, "text/plain; charset=utf-8", "413 Request Entity Too Large");
      co_return false;
    }
    if (ec && IsProtocolError(ec)) {
      c.Write(400, "text/plain; charset=utf-8", "400 Bad Request");
      co_return false;
    }
    if (ec)
      co_return Gone(c);
    c.req.body = std::move(parser_.get().body());
    // The handler's time counts from the end of the body, however long the body took to come.
    c.ctx.Postpone(std::chrono::steady_clock::now() + opts_.read_timeout + opts_.write_timeout);
    BeginWatch(*s_, c.ctx);
    co_return true;
  }

 private:
  // How far the body has come in the current window, as the window's timer sees it.
  struct Pace {
    explicit Pace(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    uint64_t in_window = 0;
    bool done = false;
    bool too_slow = false;
  };

  // Reads the rest of the body; true when in some window it came slower than the least pace
  // (the read is then cancelled, and the socket left open for the answer).
  Task<bool> ReadPaced(boost::system::error_code& ec) {
    auto pace = std::make_shared<Pace>(s_->stream.get_executor());
    const auto window = opts_.body_rate_window;
    const uint64_t least = opts_.body_min_rate * static_cast<uint64_t>(window.count());
    if (least > 0)
      Watch(pace, s_, window, least);
    s_->stream.expires_never();
    while (!parser_.is_done()) {
      pace->in_window += co_await bhttp::async_read_some(
          s_->stream, buffer_, parser_, asio::redirect_error(asio::use_awaitable, ec));
      if (ec)
        break;
    }
    pace->done = true;
    pace->timer.cancel();
    co_return pace->too_slow;
  }

  // At the end of each window: too little came, and the read is cancelled; enough, and the
  // next window starts. The timer runs on the session's strand, as the read does.
  static void Watch(const std::shared_ptr<Pace>& pace, const std::shared_ptr<Session>& s,
                    std::chrono::seconds window, uint64_t least) {
    pace->timer.expires_after(window);
    pace->timer.async_wait([pace, s, window, least](const boost::system::error_code& ec) {
      if (ec || pace->done)
        return;
      if (pace->in_window < least) {
        pace->too_slow = true;
        boost::system::error_code ignored;
        s->stream.socket().cancel(ignored);
        return;
      }
      pace->in_window = 0;
      Watch(pace, s, window, least);
    });
  }

  // The refusal of a body that came too slowly, in the answers' usual envelope.
  [[nodiscard]] std::string TooSlow() const {
    char details[160];
    std::snprintf(details, sizeof details,
                  "the request body came slower than %llu bytes a second for %lld s",
                  static_cast<unsigned long long>(opts_.body_min_rate),
                  static_cast<long long>(opts_.body_rate_window.count()));
    return std::string(R"({"success":false,"error":{"code":"request_timeout",)") +
           R"("message":"Request body too slow","details":")" + details + "\"}}";
  }

  // The client waits for a go-ahead before it sends the body; it gets one only now that every
  // step before the handler has let the request through.
  [[nodiscard]] bool ExpectsContinue() const {
    const auto& head = parser_.get();
    auto expect = head.find(bhttp::field::expect);
    return head.version() >= 11 && expect != head.end() &&
           beast::iequals(expect->value(), "100-continue") && buffer_.size() == 0;
  }
  // The client stopped sending: nothing more to answer.
  static bool Gone(Ctx& c) {
    c.ctx.Cancel();
    c.WriteStatus(408);
    return false;
  }
  static bool IsProtocolError(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
  }

  std::shared_ptr<Session> s_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  const ServerOptions& opts_;
};

Server::Server(asio::io_context& io, const Router& router, ServerOptions opts)
    : impl_(std::make_unique<Impl>(io, router, std::move(opts))) {}

Server::~Server() = default;

Result<> Server::Listen() {
  auto& acc = impl_->acceptor;
  const auto& o = impl_->opts;
  const std::string where = "listen tcp " + o.host + ":" + std::to_string(o.port);
  boost::system::error_code ec;
  Tcp::endpoint endpoint;
  if (o.host.empty()) {
    endpoint = Tcp::endpoint(Tcp::v6(), static_cast<unsigned short>(o.port));
  } else {
    Tcp::resolver resolver(impl_->io);
    auto found = resolver.resolve(o.host, std::to_string(o.port), Tcp::resolver::passive, ec);
    if (ec || found.empty())
      return Fail(where + ": lookup " + o.host + ": " + LowerFirst(ec.message()));
    endpoint = found.begin()->endpoint();
  }
  acc.open(endpoint.protocol(), ec);
  if (ec && o.host.empty()) {  // no IPv6 on this machine
    endpoint = Tcp::endpoint(Tcp::v4(), static_cast<unsigned short>(o.port));
    acc.open(endpoint.protocol(), ec);
  }
  if (ec)
    return Fail(where + ": socket: " + LowerFirst(ec.message()));
  if (endpoint.protocol() == Tcp::v6() && o.host.empty())
    acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(endpoint, ec);
  if (ec)
    return Fail(where + ": bind: " + LowerFirst(ec.message()));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return Fail(where + ": listen: " + LowerFirst(ec.message()));
  return {};
}

void Server::Serve() {
  auto& impl = *impl_;
  {
    // A shutdown asked for before serving began (a signal right after the start-up banner) ends
    // it here; otherwise the restart below would undo that shutdown's stop and serve forever.
    std::lock_guard lock(impl.mu);
    if (impl.shutting_down)
      return;
    impl.io.restart();  // start-up ran its own work on this context until it ran out
    impl.work.emplace(impl.io.get_executor());
  }
  asio::co_spawn(impl.acceptor.get_executor(), impl.Accept(), asio::detached);
  asio::co_spawn(impl.acceptor.get_executor(), impl.ScanSlowHandlers(), asio::detached);
  // By default half the cores: the database usually shares the machine and does most of the work
  // of an answer; on two cores one I/O thread answered ~20% more than two (fewer wake-ups).
  unsigned n =
      impl.opts.threads ? impl.opts.threads : std::max(1u, std::thread::hardware_concurrency() / 2);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i)
    threads.emplace_back([&impl] { impl.io.run(); });
  impl.io.run();
  for (auto& t : threads)
    t.join();
}

bool Server::Shutdown(std::chrono::steady_clock::duration deadline) {
  auto& impl = *impl_;
  const auto until = std::chrono::steady_clock::now() + deadline;
  asio::post(impl.acceptor.get_executor(), [&impl] {
    boost::system::error_code ec;
    impl.acceptor.close(ec);
  });
  std::unique_lock lock(impl.mu);
  impl.shutting_down = true;
  for (const auto& s : impl.sessions) {
    asio::post(s->stream.get_executor(), [s] {
      s->closing = true;
      if (!s->busy)
        s->stream.cancel();
    });
  }
  const bool done = impl.drained.wait_until(lock, until, [&impl] { return impl.sessions.empty(); });
  if (done) {
    impl.work.reset();
    impl.io.stop();
  }
  return done;
}

void Server::Impl::Forget(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu);
  if (sessions.erase(s) != 0) {
    if (auto it = per_address.find(PeerKey(s->peer)); it != per_address.end() && --it->second == 0)
      per_address.erase(it);
  }
  if (sessions.empty())
    drained.notify_all();
}

bool Server::Impl::Admit(const std::shared_ptr<Session>& s) {
  const bool capped = opts.max_conns_per_address > 0 && !(opts.exempt && opts.exempt(s->peer));
  const std::string key = PeerKey(s->peer);
  std::lock_guard lock(mu);
  unsigned& open = per_address[key];
  if (capped && open >= opts.max_conns_per_address) {
    if (open == 0)
      per_address.erase(key);
    return false;
  }
  ++open;
  sessions.insert(s);
  return true;
}

// One address holding more connections than its share gets a plain refusal, not a slot.
Task<void> Server::Impl::Refuse(std::shared_ptr<Session> s) {
  co_await WritePlain(*s, bhttp::status::too_many_requests, "429 Too Many Requests");
  boost::system::error_code ignored;
  s->stream.socket().shutdown(Tcp::socket::shutdown_send, ignored);
  co_await DrainAndClose(*s);
}

Task<void> Server::Impl::Accept() {
  for (;;) {
    boost::system::error_code ec;
    Tcp::socket sock(asio::make_strand(io));
    co_await acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!acceptor.is_open())
        co_return;
      continue;  // a failed accept (out of descriptors, aborted connection) is not fatal
    }
    auto s = std::make_shared<Session>(std::move(sock));
    {
      std::lock_guard lock(mu);
      if (shutting_down)
        continue;
    }
    if (!Admit(s)) {
      asio::co_spawn(s->stream.get_executor(), Refuse(s), asio::detached);
      continue;
    }
    asio::co_spawn(s->stream.get_executor(), Run(s), asio::detached);
  }
}

Task<void> Server::Impl::WritePlain(Session& s, bhttp::status status, const char* text) {
  bhttp::response<bhttp::string_body> res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Request-ID", NewRequestID());
  res.set(bhttp::field::date, timeutil::HttpDate(std::chrono::system_clock::now()));
  res.keep_alive(false);
  res.body() = text;
  res.prepare_payload();
  s.stream.expires_after(opts.write_timeout);
  boost::system::error_code ec;
  co_await bhttp::async_write(s.stream, res, asio::redirect_error(asio::use_awaitable, ec));
}

Task<void> Server::Impl::Run(std::shared_ptr<Session> s) {
  beast::flat_buffer buffer;
  bool first = true;
  bool unread_body = false;  // the last request's body was refused unread
  for (;;) {
    if (s->closing)
      break;
    boost::system::error_code ec;
    if (buffer.size() == 0) {
      // Idle until the next request's first bytes.
      s->stream.expires_after(first ? opts.read_timeout : opts.idle_timeout);
      const size_t n = co_await s->stream.async_read_some(
          buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
      if (ec)
        break;
      buffer.commit(n);
    }
    s->busy = true;
    first = false;

    // The head only: the body is read when the route's steps have let the request through.
    Parser parser;
    parser.header_limit(opts.max_header_bytes);
    parser.body_limit(boost::none);  // each route judges its own
    s->stream.expires_after(opts.read_timeout);
    co_await bhttp::async_read_header(s->stream, buffer, parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec == bhttp::error::header_limit) {
      co_await WritePlain(*s, bhttp::status::request_header_fields_too_large,
                          "431 Request Header Fields Too Large");
      unread_body = true;
      break;
    }
    if (ec) {
      if (ec != beast::error::timeout && ec != bhttp::error::end_of_stream &&
          ec != asio::error::eof && ec != asio::error::operation_aborted &&
          ec != asio::error::connection_reset) {
        co_await WritePlain(*s, bhttp::status::bad_request, "400 Bad Request");
        unread_body = true;
      }
      break;
    }
    if (!FramedSoundly(parser.get(), parser.chunked())) {
      co_await WritePlain(*s, bhttp::status::bad_request, "400 Bad Request");
      unread_body = true;
      break;
    }
    bool keep_alive = parser.get().keep_alive();
    co_await Answer(s, buffer, parser, keep_alive);
    s->busy = false;
    // A body left unread ends the connection: its bytes cannot be told from the next request's.
    if (!parser.is_done()) {
      unread_body = true;
      break;
    }
    if (!keep_alive)
      break;
  }
  boost::system::error_code ignored;
  s->stream.socket().shutdown(Tcp::socket::shutdown_send, ignored);
  if (unread_body)
    co_await DrainAndClose(*s);
  s->stream.close();
  Forget(s);
}

// Closing a socket with unread bytes in it resets the connection, and the client may lose the
// answer it has not read yet; so what it still sends is read and dropped for a short while.
Task<void> Server::Impl::DrainAndClose(Session& s) {
  static constexpr auto kLinger = std::chrono::seconds(2);
  static constexpr size_t kMaxDrained = 1 << 20;
  std::array<char, 4096> scratch{};
  size_t drained_bytes = 0;
  s.stream.expires_after(kLinger);
  while (drained_bytes < kMaxDrained) {
    boost::system::error_code ec;
    drained_bytes += co_await s.stream.async_read_some(
        asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      break;
  }
  s.stream.close();
}

Task<void> Server::Impl::ScanSlowHandlers() {
  asio::steady_timer timer(acceptor.get_executor());
  std::vector<std::shared_ptr<Session>> running;
  for (;;) {
    timer.expires_after(kSlowHandlerScan);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard lock(mu);
      if (shutting_down && sessions.empty())
        co_return;
      for (const auto& s : sessions) {
        if (s->handling.load(std::memory_order_relaxed))
          running.push_back(s);
      }
    }
    for (auto& s : running)
      asio::post(s->stream.get_executor(), [s] { LookAt(s); });
    running.clear();
  }
}

// On the session's strand: a handler found running at the previous look too gets its watch.
void Server::Impl::LookAt(const std::shared_ptr<Session>& s) {
  const std::optional<context::Context> handler = s->unwatched;
  if (!handler)
    return;
  if (s->seen_running != s->handled) {
    s->seen_running = s->handled;
    return;
  }
  WatchPeer(s, *handler);
  s->unwatched.reset();
  s->watching = true;
}

// The handler of the session's next request starts; its client is watched if it runs long.
void Server::Impl::BeginWatch(Session& s, const context::Context& ctx) {
  ++s.handled;
  s.unwatched = ctx;
  s.handling.store(true, std::memory_order_relaxed);
}

void Server::Impl::EndWatch(Session& s) {
  s.handling.store(false, std::memory_order_relaxed);
  s.unwatched.reset();
  if (s.watching) {
    // Only the watch waits on the socket now.
    boost::system::error_code ignored;
    s.stream.socket().cancel(ignored);
    s.watching = false;
  }
}

// Watches the connection while its request is handled: a client whose connection breaks before
// the answer cancels the request's context (and so its queries). A client that only ends its
// side (a half-close after the request, which HTTP allows) still waits for the answer of a
// change: TCP tells that apart from a closed socket only by the reset a write draws. A read
// (GET, HEAD) loses nothing by stopping, so there the end of the client's side cancels it as
// well: a search whose client closed normally does not run on to its end. Bytes of a next
// pipelined request end the watch; so does the handler's end, which cancels the wait.
void Server::Impl::WatchPeer(const std::shared_ptr<Session>& s, const context::Context& ctx) {
  s->stream.socket().async_wait(Tcp::socket::wait_read, [s,
                                                         ctx](const boost::system::error_code& ec) {
    if (ec)
      return;
    char byte;
    const ssize_t n = ::recv(s->stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      ctx.Cancel();
    if (n == 0 && s->fin_cancels)
      ctx.Cancel();
  });
}

Task<void> Server::Impl::Answer(std::shared_ptr<Session> s, beast::flat_buffer& buffer,
                                Parser& parser, bool& keep_alive) {
  auto& in = parser.get();
  auto made = MakeRequest(in, s->peer);
  if (!made) {
    co_await WritePlain(*s, bhttp::status::bad_request, "400 Bad Request");
    keep_alive = false;
    co_return;
  }
  Request& req = *made;

  Ctx c(req, context::Context::WithTimeout(opts.read_timeout + opts.write_timeout));
  s->fin_cancels = in.method() == bhttp::verb::get || in.method() == bhttp::verb::head;
  c.ctx.SetRequestID(RequestIDFor(req.headers));
  SessionBody body(s, buffer, parser, opts);
  if (parser.is_done())
    BeginWatch(*s, c.ctx);
  else
    c.SetBodySource(&body);
  bool crashed = false;
  try {
    co_await router.Serve(c);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "panic recovered: %s\n", e.what());
    crashed = true;
  }
  EndWatch(*s);
  if (crashed) {
    c.resp = Response{};
    c.resp.status = 500;
  }
  if (!s->stream.socket().is_open()) {
    keep_alive = false;
    co_return;
  }

  const bool head = in.method() == bhttp::verb::head;
  if (s->closing || !parser.is_done())
    keep_alive = false;
  auto fill = [&](auto& res) {
    for (auto& [name, value] : c.resp.headers.fields)
      res.insert(name, value);
    res.set(bhttp::field::date, timeutil::HttpDate(std::chrono::system_clock::now()));
    res.set("X-Request-ID", c.ctx.RequestID());
    // A browser takes every answer as the type it says it is, never as what its bytes look like.
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(keep_alive);
  };

  boost::system::error_code ec;
  s->stream.expires_after(opts.write_timeout);
  if (c.resp.stream) {
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(c.resp.status), in.version()};
    fill(res);
    // HTTP/1.0 knows no chunks: its body ends where the connection does.
    const std::optional<uint64_t> length = c.resp.stream->Length();
    const bool chunked = !length && in.version() >= 11;
    if (length)
      res.content_length(*length);
    else if (chunked)
      res.chunked(true);
    else
      keep_alive = false;
    res.keep_alive(keep_alive);
    if (head) {
      bhttp::response_serializer<bhttp::empty_body> sr{res};
      co_await bhttp::async_write_header(s->stream, sr,
                                         asio::redirect_error(asio::use_awaitable, ec));
    } else {
      ec = co_await WriteStream(*s, res, *c.resp.stream, chunked);
    }
  } else if (c.resp.file) {
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(c.resp.status), in.version()};
    fill(res);
    res.content_length(c.resp.file->length);
    if (head) {
      bhttp::response_serializer<bhttp::empty_body> sr{res};
      co_await bhttp::async_write_header(s->stream, sr,
                                         asio::redirect_error(asio::use_awaitable, ec));
    } else {
      ec = co_await WriteFile(*s, res, *c.resp.file);
    }
  } else {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(c.resp.status),
                                            in.version()};
    fill(res);
    const size_t length = c.resp.body.size();
    res.body() = std::move(c.resp.body);
    res.prepare_payload();
    if (head) {
      res.content_length(length);
      bhttp::response_serializer<bhttp::string_body> sr{res};
      co_await bhttp::async_write_header(s->stream, sr,
                                         asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await bhttp::async_write(s->stream, res, asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  if (ec)
    keep_alive = false;
}

// The head, then the file in pieces read as the client takes them: a slow reader of a large file
// holds one piece of memory, not the file. The answer's one deadline covers every piece.
Task<boost::system::error_code> Server::Impl::WriteFile(Session& s,
                                                        bhttp::response<bhttp::empty_body>& head,
                                                        const FileRegion& file) {
  static constexpr size_t kPiece = 64 << 10;
  boost::system::error_code ec;
  bhttp::response_serializer<bhttp::empty_body> sr{head};
  co_await bhttp::async_write_header(s.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  std::vector<char> piece(std::min<uint64_t>(kPiece, file.length));
  uint64_t sent = 0;
  while (!ec && sent < file.length) {
    const size_t want = std::min<uint64_t>(piece.size(), file.length - sent);
    const ssize_t n = ::pread(*file.fd, piece.data(), want, static_cast<off_t>(file.offset + sent));
    if (n <= 0)
      co_return asio::error::make_error_code(asio::error::broken_pipe);  // the file shrank
    co_await asio::async_write(s.stream, asio::buffer(piece.data(), static_cast<size_t>(n)),
                               asio::redirect_error(asio::use_awaitable, ec));
    sent += static_cast<uint64_t>(n);
  }
  co_return ec;
}

// The head, then each piece as a chunk as it is made; a body that stops short ends the
// connection without the last chunk. Making the pieces (reading pages of rows) takes as long as
// the data asks, so the deadline is on the client's side alone: each slice of
// stream_min_rate x stream_rate_window bytes must be taken within stream_rate_window, or the
// reader is too slow and is cut off. The socket's send buffer is kept small, so a finished write
// means the client is taking the bytes, and the next piece is made only then: a reader that
// stops holds one piece, not the whole body in the kernel's buffers.
Task<boost::system::error_code> Server::Impl::WriteStream(Session& s,
                                                          bhttp::response<bhttp::empty_body>& head,
                                                          BodyStream& body, bool chunked) {
  static constexpr int kStreamSendBuffer = 64 << 10;
  boost::system::error_code ec;
  s.stream.socket().set_option(asio::socket_base::send_buffer_size(kStreamSendBuffer), ec);
  ec = {};
  const auto window = std::max(opts.stream_rate_window, std::chrono::milliseconds(1));
  const auto slice_bytes =
      std::max<uint64_t>(opts.stream_min_rate * static_cast<uint64_t>(window.count()) / 1000, 1024);
  bhttp::response_serializer<bhttp::empty_body> sr{head};
  co_await bhttp::async_write_header(s.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  const std::optional<uint64_t> length = body.Length();
  uint64_t sent = 0;
  while (!ec) {
    std::optional<std::string> piece = co_await body.Next();
    if (piece)
      sent += piece->size();
    // A body of a stated length that comes out longer or shorter cannot be sent as it is.
    if (!piece && length && sent != *length)
      co_return asio::error::make_error_code(asio::error::connection_aborted);
    if (piece && length && sent > *length)
      co_return asio::error::make_error_code(asio::error::connection_aborted);
    if (!piece) {
      if (body.Failed())
        co_return asio::error::make_error_code(asio::error::connection_aborted);
      if (chunked) {
        s.stream.expires_after(opts.write_timeout);
        co_await asio::async_write(s.stream, bhttp::make_chunk_last(),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      break;
    }
    // An empty piece is skipped: an empty chunk would end the body.
    for (size_t at = 0; !ec && at < piece->size(); at += slice_bytes) {
      const auto slice =
          asio::buffer(piece->data() + at, std::min<uint64_t>(slice_bytes, piece->size() - at));
      s.stream.expires_after(window);
      if (chunked) {
        co_await asio::async_write(s.stream, bhttp::make_chunk(slice),
                                   asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await asio::async_write(s.stream, slice, asio::redirect_error(asio::use_awaitable, ec));
      }
    }
  }
  co_return ec;
}

}  // namespace http
