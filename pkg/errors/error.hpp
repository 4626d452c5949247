#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace errors {

// An error value: its full text, an optional wrapped cause and an identity, so that a shared value
// (ErrProductNotFound, ...) is recognised by Is() however deeply it has been wrapped.
class Error {
 public:
  Error() : Error(std::string("unknown error")) {}
  explicit Error(std::string text, std::string code = {})
      : node_(std::make_shared<Node>(Node{std::move(text), nullptr, std::move(code)})) {}

  const std::string& Text() const { return node_->text; }
  // The error this one wraps, or none.
  const Error* Cause() const { return node_->cause ? &*node_->cause : nullptr; }
  bool SameAs(const Error& other) const { return node_ == other.node_; }
  // A machine-readable code (a database SQLSTATE, for one) of this error or the first cause
  // that has one; empty when none has.
  const std::string& Code() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (!e->node_->code.empty())
        return e->node_->code;
    }
    return node_->code;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::string code;
  };
  Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  friend Error Wrap(std::string_view prefix, const Error& cause);
  friend Error WrapPrefixed(const Error& cause, std::string_view suffix);
  friend Error WithCause(std::string text, const Error& cause);

  std::shared_ptr<const Node> node_;
};

inline Error New(std::string text) {
  return Error(std::move(text));
}

// "<prefix>: <cause text>", with the cause still reachable through Is().
inline Error Wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.Text().size());
  text.append(prefix).append(": ").append(cause.Text());
  return Error(std::make_shared<Error::Node>(
      Error::Node{std::move(text), std::make_shared<const Error>(cause), {}}));
}

// "<cause text>: <suffix>", with the cause still reachable through Is() (the "%w: ..." form).
inline Error WrapPrefixed(const Error& cause, std::string_view suffix) {
  return Error(std::make_shared<Error::Node>(Error::Node{
      cause.Text() + ": " + std::string(suffix), std::make_shared<const Error>(cause), {}}));
}

// An error with its own full text that still wraps cause (Is() finds it).
inline Error WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<Error::Node>(
      Error::Node{std::move(text), std::make_shared<const Error>(cause), {}}));
}

// True when err is target or wraps it at any depth.
inline bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target))
      return true;
  }
  return false;
}

}  // namespace errors

template <class T = void>
using Result = std::expected<T, errors::Error>;

inline std::unexpected<errors::Error> Fail(errors::Error err) {
  return std::unexpected<errors::Error>(std::move(err));
}
inline std::unexpected<errors::Error> Fail(std::string text) {
  return std::unexpected<errors::Error>(errors::New(std::move(text)));
}
inline std::unexpected<errors::Error> FailWrap(std::string_view prefix,
                                               const errors::Error& cause) {
  return std::unexpected<errors::Error>(errors::Wrap(prefix, cause));
}
