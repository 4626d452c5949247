/*
 * Classifies errors and answers questions about a chain of them. Wrapping puts a new node on top
 * and keeps a copy of the cause, which shares the cause's node, so identity checks still find it.
 * The lookups walk from the outermost error inwards and stop at the first node that settles the
 * question; a node whose kind is kUnknown leaves the kind to its cause.
 */
#include "pkg/errors/error.hpp"

namespace errors {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kInvalidArgument:
      return "invalid_argument";
    case Kind::kNotFound:
      return "not_found";
    case Kind::kAlreadyExists:
      return "already_exists";
    case Kind::kUnauthenticated:
      return "unauthenticated";
    case Kind::kPermissionDenied:
      return "permission_denied";
    case Kind::kFailedPrecondition:
      return "failed_precondition";
    case Kind::kConflict:
      return "conflict";
    case Kind::kUnprocessable:
      return "unprocessable";
    case Kind::kStale:
      return "precondition_failed";
    case Kind::kResourceExhausted:
      return "resource_exhausted";
    case Kind::kAborted:
      return "aborted";
    case Kind::kCancelled:
      return "cancelled";
    case Kind::kDeadlineExceeded:
      return "deadline_exceeded";
    case Kind::kUnavailable:
      return "unavailable";
    case Kind::kUnknown:
    case Kind::kInternal:
      break;
  }
  return "internal";
}

bool IsClientKind(Kind kind) {
  switch (kind) {
    case Kind::kInvalidArgument:
    case Kind::kNotFound:
    case Kind::kAlreadyExists:
    case Kind::kUnauthenticated:
    case Kind::kPermissionDenied:
    case Kind::kFailedPrecondition:
    case Kind::kConflict:
    case Kind::kUnprocessable:
    case Kind::kStale:
    case Kind::kResourceExhausted:
      return true;
    // What remains, kUnknown included, counts as a fault of the service.
    default:
      return false;
  }
}

const std::string& Error::Code() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (!e->node_->code.empty())
      return e->node_->code;
  }
  // Empty here, since the loop has already tried this node; it serves as a reference that outlives
  // the call.
  return node_->code;
}

const Error::Node* Error::KindNode() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_->kind != Kind::kUnknown)
      return e->node_.get();
  }
  return nullptr;
}

Kind Error::GetKind() const {
  const Node* n = KindNode();
  return n ? n->kind : Kind::kInternal;
}

std::string Error::PublicText() const {
  const Node* n = KindNode();
  if (n == nullptr)
    return {};
  // Equal texts mark an error born client-safe. NotFound("no cart") wrapped with "load" yields
  // "load: no cart"; under WithKind the texts normally differ, so its sentence is returned and
  // wrappers added above it stay hidden.
  return n->text == n->public_text ? node_->text : n->public_text;
}

const std::string& Error::Headline() const {
  static const std::string kNone;
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Tested before the kind, so the node that set the kind can still supply a headline.
    if (!e->node_->headline.empty())
      return e->node_->headline;
    if (e->node_->kind != Kind::kUnknown)
      break;  // a re-classified error speaks for itself
  }
  return kNone;
}

Error Wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.Text().size());
  text.append(prefix).append(": ").append(cause.Text());
  return Error(Error::Make(std::move(text), std::make_shared<const Error>(cause), {}));
}

Error WrapPrefixed(const Error& cause, std::string_view suffix) {
  return Error(Error::Make(cause.Text() + ": " + std::string(suffix),
                           std::make_shared<const Error>(cause), {}));
}

Error WithCause(std::string text, const Error& cause) {
  return Error(Error::Make(std::move(text), std::make_shared<const Error>(cause), {}));
}

Error WithKind(Kind kind, std::string public_text, const Error& cause) {
  // The new node sits outermost with its own kind, so KindNode stops there and the cause's kind no
  // longer counts.
  return Error(Error::Make(cause.Text(), std::make_shared<const Error>(cause), {}, kind,
                           std::move(public_text)));
}

}  // namespace errors
