#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/context/context.hpp"
#include "pkg/context/task.hpp"

namespace http {

// Header names compare without regard to case.
struct Headers {
  std::vector<std::pair<std::string, std::string>> fields;

  [[nodiscard]] std::optional<std::string_view> Get(std::string_view name) const;
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value) {
    fields.emplace_back(std::move(name), std::move(value));
  }
};

struct Request {
  std::string method;
  std::string path;       // decoded path, without the query
  std::string raw_query;  // the text after '?', as sent
  Headers headers;
  std::string body;
  std::string peer_address;  // IP address of the connection's peer
};

// An open file the server sends in chunks after the head, so a large file never sits in memory
// whole: `length` bytes from `offset`.
struct FileRegion {
  std::shared_ptr<const int> fd;  // closed when the last holder lets go
  uint64_t offset = 0, length = 0;

  // Takes ownership of fd.
  static std::shared_ptr<const int> Own(int fd);
};

// A body made while it is sent, in chunks (chunked transfer coding): an export of many rows is
// read and written a page at a time, never held whole.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece of the body; nullopt at its end, or when it cannot go on (Failed()).
  virtual Task<std::optional<std::string>> Next() = 0;
  // A body that stopped short: the server then closes the connection without the closing
  // chunk, so the client sees the body cut off rather than taking a part for the whole.
  [[nodiscard]] virtual bool Failed() const = 0;
  // The body's length when known before it is made (a stored file): then it is sent with
  // Content-Length rather than in chunks, and a body that stops short ends the connection.
  [[nodiscard]] virtual std::optional<uint64_t> Length() const { return std::nullopt; }
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::optional<FileRegion> file;      // when set, the body's bytes; `body` is empty
  std::shared_ptr<BodyStream> stream;  // when set, the body's pieces; `body` is empty
  bool written = false;
};

class Ctx;

// Reads a request's body when a step asks for it. The server reads the head first, so the steps
// before a handler (rate limit, token check) refuse a request before its body costs memory.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body into c.req.body, at most limit bytes. False when it could not: the
  // answer (413, 400) is written, or the client has gone.
  virtual Task<bool> Read(Ctx& c, uint64_t limit) = 0;
};
using HandlerFunc = std::function<Task<void>(Ctx&)>;
using HandlersChain = std::vector<HandlerFunc>;

// The context of one request as the handlers see it: the request, the answer being built,
// path parameters, values set by earlier steps, and the cancellation signal and deadline.
class Ctx {
 public:
  Ctx(Request& req, context::Context ctx, const HandlersChain* chain = nullptr)
      : req(req), ctx(std::move(ctx)), chain_(chain) {}
  void SetChain(const HandlersChain* chain) { chain_ = chain; }

  Request& req;
  Response resp;
  std::vector<std::pair<std::string, std::string>> params;
  std::map<std::string, std::any> values;
  std::vector<std::string> private_errors;
  context::Context ctx;

  // The body, read now if it has not been (at most limit bytes); false when it could not be, with
  // the answer written. Without a source (tests that build a request whole) the body is there.
  Task<bool> ReadBody(uint64_t limit);
  void SetBodySource(BodySource* source) { body_source_ = source; }

  // Runs the remaining steps of the chain; returns when they have all returned.
  Task<void> Next();
  // Later steps do not run.
  void Abort() { index_ = kAborted; }
  [[nodiscard]] bool IsAborted() const { return index_ >= kAborted; }

  [[nodiscard]] std::string_view Param(std::string_view name) const;
  [[nodiscard]] std::optional<std::string_view> Header(std::string_view name) const {
    return req.headers.Get(name);
  }

  void SetHeader(std::string name, std::string value) {
    resp.headers.Set(std::move(name), std::move(value));
  }
  // Writes the answer; a second write is ignored.
  void Write(int status, std::string content_type, std::string body);
  // Writes the answer's head; its body comes from body, piece by piece, after the handler.
  void WriteStream(int status, std::string content_type, std::shared_ptr<BodyStream> body);
  void WriteStatus(int status);
  void AbortWith(int status, std::string content_type, std::string body) {
    Write(status, std::move(content_type), std::move(body));
    Abort();
  }

 private:
  static constexpr size_t kAborted = static_cast<size_t>(1) << 40;
  const HandlersChain* chain_;
  BodySource* body_source_ = nullptr;
  size_t index_ = 0;
  bool started_ = false;
};

}  // namespace http
