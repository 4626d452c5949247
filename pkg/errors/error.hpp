#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace errors {

// What went wrong, as a caller can act on it. Set where an error is born; wrapping keeps it.
// The HTTP edge turns a kind into a status and a stable code word (KindName).
enum class Kind : uint8_t {
  kUnknown,             // not set here: look at the cause
  kInvalidArgument,     // the caller sent something unusable
  kNotFound,            // the record does not exist (or is not the caller's)
  kAlreadyExists,       // a unique value is taken
  kUnauthenticated,     // no or bad credentials
  kPermissionDenied,    // known caller, not allowed
  kFailedPrecondition,  // the record's state refuses the change
  kConflict,            // a concurrent request holds what this one needs; send it again later
  kUnprocessable,       // well-formed, but contradicts what the caller sent before
  kStale,               // the record changed since the version the caller names
  kResourceExhausted,   // a limit was reached
  kAborted,             // lost a conflict with a concurrent change; retrying may succeed
  kCancelled,           // the caller went away
  kDeadlineExceeded,    // ran out of time
  kUnavailable,         // a dependency (the database) cannot be reached
  kInternal,            // a fault of ours
};

// The stable snake_case word of a kind ("not_found"); kUnknown reads as "internal".
std::string_view KindName(Kind kind);
// True for kinds that describe a mistake of the caller rather than a fault of the service.
bool IsClientKind(Kind kind);

// An error value: its full text (the chain, for logs), an optional wrapped cause, an optional
// machine code (a database SQLSTATE), a kind, a client-safe sentence and an optional headline
// (the answer's message when it should not be the operation's own). A shared value
// (ErrProductNotFound, ...) is recognised by Is() however deeply it has been wrapped.
class Error {
 public:
  Error() : Error(std::string("unknown error")) {}
  explicit Error(std::string text, std::string code = {})
      : node_(Make(std::move(text), nullptr, std::move(code))) {}
  // An error of a kind whose text is safe to show to the caller.
  Error(Kind kind, std::string text, std::string headline = {})
      : node_(MakeClientSafe(kind, std::move(text), std::move(headline))) {}
  // An error of a kind whose text is internal (shown only in logs); publicText is what the
  // caller may read instead.
  static Error Internal(Kind kind, std::string text, std::string code, std::string public_text) {
    return Error(Make(std::move(text), nullptr, std::move(code), kind, std::move(public_text)));
  }

  [[nodiscard]] const std::string& Text() const { return node_->text; }
  // The error this one wraps, or none.
  [[nodiscard]] const Error* Cause() const { return node_->cause ? &*node_->cause : nullptr; }
  [[nodiscard]] bool SameAs(const Error& other) const { return node_ == other.node_; }
  // A machine-readable code (a database SQLSTATE, for one) of this error or the first cause
  // that has one; empty when none has.
  [[nodiscard]] const std::string& Code() const;
  // The kind of this error or of the first cause that has one; kInternal when none has.
  [[nodiscard]] Kind GetKind() const;
  // What the caller may read of this error: the whole text when the error that set the kind was
  // born with a client-safe text (the wrappers above it are this service's own words), else the
  // client-safe sentence that error was given; empty when no error of the chain set a kind.
  [[nodiscard]] std::string PublicText() const;
  // The headline of the chain down to the error that set the kind; empty when none has one.
  [[nodiscard]] const std::string& Headline() const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::string code;
    Kind kind = Kind::kUnknown;
    std::string public_text;
    std::string headline;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  static std::shared_ptr<const Node> Make(std::string text, std::shared_ptr<const Error> cause,
                                          std::string code, Kind kind = Kind::kUnknown,
                                          std::string public_text = {}, std::string headline = {}) {
    return std::make_shared<const Node>(Node{std::move(text), std::move(cause), std::move(code),
                                             kind, std::move(public_text), std::move(headline)});
  }
  // Born client-safe: the text is also the sentence the caller reads.
  static std::shared_ptr<const Node> MakeClientSafe(Kind kind, std::string text,
                                                    std::string headline) {
    std::string public_text = text;
    return Make(std::move(text), nullptr, {}, kind, std::move(public_text), std::move(headline));
  }
  [[nodiscard]] const Node* KindNode() const;
  friend Error Wrap(std::string_view prefix, const Error& cause);
  friend Error WrapPrefixed(const Error& cause, std::string_view suffix);
  friend Error WithCause(std::string text, const Error& cause);
  friend Error WithKind(Kind kind, std::string public_text, const Error& cause);

  std::shared_ptr<const Node> node_;
};

inline Error New(std::string text) {
  return Error(std::move(text));
}

// Errors born with a kind; their text is what the caller reads as details.
inline Error InvalidArgument(std::string text) {
  return Error(Kind::kInvalidArgument, std::move(text));
}
inline Error NotFound(std::string text) {
  return Error(Kind::kNotFound, std::move(text));
}
inline Error PermissionDenied(std::string text) {
  return Error(Kind::kPermissionDenied, std::move(text));
}
inline Error FailedPrecondition(std::string text) {
  return Error(Kind::kFailedPrecondition, std::move(text));
}

// "<prefix>: <cause text>", with the cause still reachable through Is().
Error Wrap(std::string_view prefix, const Error& cause);
// "<cause text>: <suffix>", with the cause still reachable through Is() (the "%w: ..." form).
Error WrapPrefixed(const Error& cause, std::string_view suffix);
// An error with its own full text that still wraps cause (Is() finds it).
Error WithCause(std::string text, const Error& cause);
// The cause re-classified: same text, a new kind and client-safe sentence (a unique violation
// of a sign-up becomes "email already exists", say).
Error WithKind(Kind kind, std::string public_text, const Error& cause);

// True when err is target or wraps it at any depth.
inline bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target))
      return true;
  }
  return false;
}

}  // namespace errors

// The outcome of an operation that may fail. Never dropped unread: a failure that nobody looks
// at is a failure lost.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, errors::Error> {
 public:
  using Base = std::expected<T, errors::Error>;
  using Base::Base;
  Result(Base base) : Base(std::move(base)) {}  // NOLINT(google-explicit-constructor)
};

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
