#pragma once

#include <any>
#include <functional>
#include <map>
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

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool written = false;
};

class Ctx;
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
  void WriteStatus(int status);
  void AbortWith(int status, std::string content_type, std::string body) {
    Write(status, std::move(content_type), std::move(body));
    Abort();
  }

 private:
  static constexpr size_t kAborted = static_cast<size_t>(1) << 40;
  const HandlersChain* chain_;
  size_t index_ = 0;
  bool started_ = false;
};

}  // namespace http
