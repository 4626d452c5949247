#include "pkg/redis/client.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace redis {
namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

errors::Error Unavailable(std::string_view why) {
  return errors::Error::Internal(errors::Kind::kUnavailable, "redis: " + std::string(why), "",
                                 "the shared store is unavailable");
}

errors::Error Late() {
  return errors::Error::Internal(errors::Kind::kDeadlineExceeded, "redis: no reply in time", "",
                                 "the shared store did not answer in time");
}

// An error reply; its first word ("NOSCRIPT", "WRONGPASS") is what a caller tells them apart by.
errors::Error Refused(std::string_view text) {
  return errors::Error::Internal(errors::Kind::kInternal, "redis: " + std::string(text),
                                 std::string(text.substr(0, text.find(' '))), "");
}

Reply Convert(const redisReply& r) {
  Reply out;
  switch (r.type) {
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::kString;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::kStatus;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = Reply::Kind::kError;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::kInteger;
      out.integer = r.integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::kArray;
      out.elements.reserve(r.elements);
      for (size_t i = 0; i < r.elements; ++i)
        out.elements.push_back(Convert(*r.element[i]));
      break;
    default:
      break;
  }
  return out;
}

// Where one command's reply lands. hiredis keeps one owner until the reply (or the end of the
// connection) comes; the caller keeps another and may stop waiting first.
struct Pending {
  explicit Pending(const Strand& strand) : signal(strand) {}
  void Complete(Result<Reply> r) {
    outcome.emplace(std::move(r));
    signal.cancel();
  }
  // The reply, or a late one's failure when none has come.
  Result<Reply> Take() {
    if (outcome)
      return std::move(*outcome);
    return Fail(Late());
  }
  asio::steady_timer signal;  // the caller waits on it; a reply cancels the wait
  std::optional<Result<Reply>> outcome;
};

Task<Result<Reply>> Await(std::shared_ptr<Pending> pending, milliseconds timeout) {
  if (!pending->outcome) {
    pending->signal.expires_after(timeout);
    boost::system::error_code ignored;
    co_await pending->signal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_return pending->Take();
}

// hiredis's event hooks turned into Asio waits on the connection's socket. hiredis owns the
// descriptor: the stream_descriptor only watches it, and lets go of it (which also takes it out
// of the reactor) in the cleanup hook, before hiredis closes it. The watch keeps itself alive
// until that hook; each wait in flight holds it too.
class SocketWatch : public std::enable_shared_from_this<SocketWatch> {
 public:
  static void Attach(const Strand& strand, redisAsyncContext* ac) {
    auto watch = std::make_shared<SocketWatch>(strand, ac);
    watch->self_ = watch;
    ac->ev.data = watch.get();
    ac->ev.addRead = [](void* w) { Of(w).Want(kRead, true); };
    ac->ev.delRead = [](void* w) { Of(w).Want(kRead, false); };
    ac->ev.addWrite = [](void* w) { Of(w).Want(kWrite, true); };
    ac->ev.delWrite = [](void* w) { Of(w).Want(kWrite, false); };
    ac->ev.cleanup = [](void* w) { Of(w).Detach(); };
  }

  SocketWatch(const Strand& strand, redisAsyncContext* ac) : ac_(ac), sock_(strand) {
    sock_.assign(ac->c.fd);
  }

 private:
  enum Direction : uint8_t { kRead, kWrite };
  struct Side {
    bool wanted = false;  // hiredis wants to hear of this readiness
    bool armed = false;   // a wait for it is in flight
  };

  static SocketWatch& Of(void* w) { return *static_cast<SocketWatch*>(w); }

  void Want(Direction d, bool on) {
    side_[d].wanted = on;
    Arm(d);
  }

  // One wait per direction at a time; a wait no longer wanted when it ends is not renewed.
  void Arm(Direction d) {
    Side& s = side_[d];
    if (s.armed || !s.wanted || ac_ == nullptr)
      return;
    s.armed = true;
    const auto type = d == kRead ? asio::posix::stream_descriptor::wait_read
                                 : asio::posix::stream_descriptor::wait_write;
    sock_.async_wait(type, [watch = shared_from_this(), d](const boost::system::error_code& ec) {
      watch->Ready(d, ec);
    });
  }

  void Ready(Direction d, const boost::system::error_code& ec) {
    side_[d].armed = false;
    if (ec == asio::error::operation_aborted || ac_ == nullptr || !side_[d].wanted)
      return;
    // hiredis may end the connection in here (the cleanup hook then clears ac_).
    if (d == kRead)
      redisAsyncHandleRead(ac_);
    else
      redisAsyncHandleWrite(ac_);
    Arm(d);
  }

  void Detach() {
    ac_ = nullptr;
    side_[kRead].wanted = side_[kWrite].wanted = false;
    if (sock_.is_open())
      sock_.release();
    self_.reset();  // the last owner may be a wait in flight, or this very call's caller
  }

  redisAsyncContext* ac_;
  asio::posix::stream_descriptor sock_;
  Side side_[2];
  std::shared_ptr<SocketWatch> self_;
};

}  // namespace

class Connection {
 public:
  Connection(const asio::any_io_executor& ex, Options options, logger::Logger* log)
      : strand_(asio::make_strand(ex)),
        options_(std::move(options)),
        log_(log),
        lost_(strand_),
        pause_(strand_) {}
  ~Connection() { Drop(); }

  // Opens the connection, waits for its loss, pauses and opens it again, until Close.
  static Task<void> Maintain(std::shared_ptr<Connection> self);
  Task<Result<Reply>> Send(std::vector<std::string> args, milliseconds timeout);
  Task<bool> WaitReady(milliseconds within);
  void Close();

  [[nodiscard]] const Strand& GetStrand() const { return strand_; }

 private:
  Task<Result<>> Open();
  Task<void> UntilLost();
  Task<void> Pause(milliseconds d);
  Result<std::shared_ptr<Pending>> Queue(const std::vector<std::string>& args);
  // Ends the connection, when there is one; every command still waiting on it fails.
  void Drop();
  [[nodiscard]] bool Stalled() const {
    return !sent_.empty() && Clock::now() - sent_.front() > options_.stall_timeout;
  }
  [[nodiscard]] std::string Address() const {
    return options_.host + ":" + std::to_string(options_.port);
  }
  void Report(const std::string& line) const {
    if (log_ != nullptr)
      log_->Info(line);
  }

  static void OnReply(redisAsyncContext* ac, void* reply, void* privdata);
  static void OnConnect(const redisAsyncContext* ac, int status);
  static void OnDisconnect(const redisAsyncContext* ac, int status);

  Strand strand_;
  Options options_;
  logger::Logger* log_;
  redisAsyncContext* ac_ = nullptr;
  bool ready_ = false;  // connected, authenticated and on its database
  bool closed_ = false;
  // When each command still awaiting its reply was sent: replies come back in this order.
  std::deque<Clock::time_point> sent_;
  asio::steady_timer lost_;   // waited on while the connection stands
  asio::steady_timer pause_;  // the back-off between attempts
};

void Connection::OnReply(redisAsyncContext* ac, void* reply, void* privdata) {
  const std::unique_ptr<std::shared_ptr<Pending>> pending(
      static_cast<std::shared_ptr<Pending>*>(privdata));
  auto* self = static_cast<Connection*>(ac->data);
  if (!self->sent_.empty())
    self->sent_.pop_front();
  const auto* r = static_cast<const redisReply*>(reply);
  if (r == nullptr) {
    (*pending)->Complete(Fail(Unavailable(
        ac->errstr != nullptr && *ac->errstr != '\0' ? ac->errstr : "the connection was closed")));
  } else if (r->type == REDIS_REPLY_ERROR) {
    (*pending)->Complete(Fail(Refused(std::string_view(r->str, r->len))));
  } else {
    (*pending)->Complete(Convert(*r));
  }
}

// A failed connection attempt; hiredis frees the context once this returns.
void Connection::OnConnect(const redisAsyncContext* ac, int status) {
  auto* self = static_cast<Connection*>(ac->data);
  if (status != REDIS_OK && self->ac_ == ac) {
    self->ac_ = nullptr;
    self->ready_ = false;
  }
}

// The end of an established connection; hiredis frees the context once this returns.
void Connection::OnDisconnect(const redisAsyncContext* ac, int /*status*/) {
  auto* self = static_cast<Connection*>(ac->data);
  if (self->ac_ != ac)
    return;
  self->ac_ = nullptr;
  self->ready_ = false;
  self->lost_.cancel();
}

Result<std::shared_ptr<Pending>> Connection::Queue(const std::vector<std::string>& args) {
  if (ac_ == nullptr)
    return Fail(Unavailable("not connected"));
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  auto pending = std::make_shared<Pending>(strand_);
  // hiredis hands it back to OnReply, which frees it.
  auto* owner = new std::shared_ptr<Pending>(pending);
  if (redisAsyncCommandArgv(ac_, &Connection::OnReply, owner, static_cast<int>(args.size()),
                            argv.data(), lengths.data()) != REDIS_OK) {
    delete owner;
    return Fail(Unavailable("the connection is closing"));
  }
  sent_.push_back(Clock::now());
  return pending;
}

void Connection::Drop() {
  ready_ = false;
  if (redisAsyncContext* ac = std::exchange(ac_, nullptr))
    redisAsyncFree(ac);
  lost_.cancel();  // the context is no longer ours, so its disconnect callback will not do it
}

void Connection::Close() {
  closed_ = true;
  Drop();
  lost_.cancel();
  pause_.cancel();
}

Task<Result<Reply>> Connection::Send(std::vector<std::string> args, milliseconds timeout) {
  if (!ready_)
    co_return Fail(Unavailable("not connected"));
  if (sent_.size() >= options_.max_in_flight)
    co_return Fail(Unavailable("too many commands awaiting replies"));
  auto pending = Queue(args);
  if (!pending)
    co_return Fail(pending.error());
  auto reply = co_await Await(std::move(*pending), timeout);
  if (!reply && reply.error().GetKind() == errors::Kind::kDeadlineExceeded && Stalled()) {
    Report("Redis at " + Address() + " stopped answering; reconnecting");
    Drop();
  }
  co_return reply;
}

Task<Result<>> Connection::Open() {
  const auto deadline = Clock::now() + options_.connect_timeout;
  // Asio resolves on a thread of its own: a slow name server never holds an I/O thread.
  asio::ip::tcp::resolver resolver(strand_);
  boost::system::error_code ec;
  const auto found = co_await resolver.async_resolve(options_.host, std::to_string(options_.port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
  if (closed_)
    co_return Fail(Unavailable("the client is closed"));
  if (ec || found.empty())
    co_return Fail(Unavailable("cannot resolve " + options_.host + ": " + ec.message()));
  const auto endpoint = found.begin()->endpoint();
  // A numeric address: hiredis's own lookup of it returns at once.
  redisAsyncContext* ac =
      redisAsyncConnect(endpoint.address().to_string().c_str(), static_cast<int>(endpoint.port()));
  if (ac == nullptr)
    co_return Fail(Unavailable("out of memory"));
  if (ac->err != 0) {
    const std::string why = ac->errstr;
    redisAsyncFree(ac);
    co_return Fail(Unavailable(why));
  }
  ac->data = this;
  SocketWatch::Attach(strand_, ac);
  ac_ = ac;
  // The connect callback arms the first write wait, so it comes after the hooks.
  redisAsyncSetConnectCallback(ac, &Connection::OnConnect);
  redisAsyncSetDisconnectCallback(ac, &Connection::OnDisconnect);

  // Sent at once, written as soon as the socket connects; the PING proves the server answers
  // even with neither AUTH nor SELECT to send.
  std::vector<std::vector<std::string>> greeting;
  if (!options_.password.empty())
    greeting.push_back({"AUTH", options_.password});
  if (options_.db != 0)
    greeting.push_back({"SELECT", std::to_string(options_.db)});
  greeting.push_back({"PING"});
  std::vector<std::shared_ptr<Pending>> replies;
  for (const auto& command : greeting) {
    auto queued = Queue(command);
    if (!queued) {
      Drop();
      co_return Fail(queued.error());
    }
    replies.push_back(std::move(*queued));
  }
  for (auto& reply : replies) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    auto answered = co_await Await(std::move(reply), std::max(left, milliseconds(0)));
    if (!answered) {
      Drop();
      co_return Fail(answered.error());
    }
  }
  if (ac_ == nullptr)
    co_return Fail(Unavailable("the connection was closed"));
  ready_ = true;
  co_return Result<>{};
}

Task<void> Connection::UntilLost() {
  while (ready_ && !closed_) {
    lost_.expires_at(Clock::time_point::max());
    boost::system::error_code ignored;
    co_await lost_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

Task<void> Connection::Pause(milliseconds d) {
  pause_.expires_after(d);
  boost::system::error_code ignored;
  co_await pause_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

Task<void> Connection::Maintain(std::shared_ptr<Connection> self) {
  auto backoff = self->options_.min_backoff;
  // One line per outage: a server down for an hour is retried often but reported once.
  bool failure_reported = false;
  while (!self->closed_) {
    auto opened = co_await self->Open();
    if (self->closed_)
      break;
    if (opened) {
      self->Report("Connected to Redis at " + self->Address());
      failure_reported = false;
      backoff = self->options_.min_backoff;
      co_await self->UntilLost();
      if (self->closed_)
        break;
      self->Report("Lost the connection to Redis at " + self->Address() + "; reconnecting");
    } else if (!failure_reported) {
      // The error names the address and the server's words, never the password.
      self->Report("Cannot connect to Redis at " + self->Address() + ": " + opened.error().Text() +
                   "; retrying");
      failure_reported = true;
    }
    co_await self->Pause(backoff);
    if (!opened)
      backoff = std::min(backoff * 2, self->options_.max_backoff);
  }
}

Task<bool> Connection::WaitReady(milliseconds within) {
  const auto until = Clock::now() + within;
  asio::steady_timer poll(strand_);
  while (!ready_ && !closed_ && Clock::now() < until) {
    poll.expires_after(milliseconds(10));
    co_await poll.async_wait(asio::use_awaitable);
  }
  co_return ready_;
}

Client::Client(const asio::any_io_executor& ex, Options options, logger::Logger* log)
    : conn_(std::make_shared<Connection>(ex, std::move(options), log)) {
  auto maintain = Connection::Maintain(conn_);
  asio::co_spawn(conn_->GetStrand(), std::move(maintain), asio::detached);
}

Client::~Client() {
  conn_->Close();
}

Task<Result<Reply>> Client::Command(std::vector<std::string> args, milliseconds timeout) {
  // hiredis is not thread-safe: everything that touches the connection runs on its strand.
  const auto conn = conn_;
  auto send = conn->Send(std::move(args), timeout);
  co_return co_await asio::co_spawn(conn->GetStrand(), std::move(send), asio::use_awaitable);
}

Task<bool> Client::WaitReady(milliseconds within) {
  const auto conn = conn_;
  auto wait = conn->WaitReady(within);
  co_return co_await asio::co_spawn(conn->GetStrand(), std::move(wait), asio::use_awaitable);
}

}  // namespace redis
