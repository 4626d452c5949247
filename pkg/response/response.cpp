/*
 * Turns outcomes into the JSON envelope and the HTTP status a request is answered with. Fail is
 * the path for a failed operation: the error's kind picks the status through StatusOf and the code
 * through KindName, the error is logged, and Error builds the body that the context writes.
 * Nothing here keeps state between calls.
 */
#include "pkg/response/response.hpp"

#include "pkg/json/writer.hpp"

namespace response {

int StatusOf(errors::Kind kind) {
  using errors::Kind;
  switch (kind) {
    case Kind::kInvalidArgument:
    case Kind::kFailedPrecondition:
      return 400;
    case Kind::kUnauthenticated:
      return 401;
    case Kind::kPermissionDenied:
      return 403;
    case Kind::kNotFound:
      return 404;
    case Kind::kAlreadyExists:
    case Kind::kConflict:
      return 409;
    case Kind::kStale:
      return 412;
    case Kind::kUnprocessable:
      return 422;
    case Kind::kResourceExhausted:
      return 429;
    // Worth retrying: the database was unreachable, slow, or a concurrent change won.
    case Kind::kAborted:
    case Kind::kCancelled:
    case Kind::kDeadlineExceeded:
    case Kind::kUnavailable:
      return 503;
    case Kind::kUnknown:
    case Kind::kInternal:
      // Leaving the switch gives these two kinds, and a value that matches no case, the same 500.
      break;
  }
  return 500;
}

std::string Error(std::string_view code, std::string_view message, std::string_view details) {
  json::Writer w;
  w.BeginObject().Key("success").Bool(false).Key("error").BeginObject();
  w.Key("code").String(code).Key("message").String(message);
  if (!details.empty())
    w.Key("details").String(details);
  w.EndObject().EndObject();
  return w.Take();
}

// data_json goes in unescaped, so text that is not valid JSON would spoil the whole body.
std::string Success(std::string_view data_json) {
  json::Writer w;
  w.BeginObject().Key("success").Bool(true).Key("data").Raw(data_json).EndObject();
  return w.Take();
}

void Fail(http::Ctx& c, logger::Logger& log, std::string_view message, const errors::Error& err) {
  const errors::Kind kind = err.GetKind();
  const std::string& headline = err.Headline();
  // The view points into headline or message, which both stay alive until the write below.
  const std::string_view shown = headline.empty() ? message : std::string_view(headline);
  if (errors::IsClientKind(kind)) {
    log.Warnf(c.ctx, "%s: %v", message, err);
    c.Write(StatusOf(kind), kContentType, Error(errors::KindName(kind), shown, err.PublicText()));
    return;
  }
  log.Errorf(c.ctx, "%s: %v", message, err);
  c.Write(
      StatusOf(kind), kContentType,
      Error(errors::KindName(kind), shown, "internal error (request " + c.ctx.RequestID() + ")"));
}

}  // namespace response
