/*
 * Checks the JSON envelopes that answer API requests and the log line that a failed operation
 * leaves. The first two tests call the envelope builders and the lookups on an error kind
 * directly. The Fail tests go through FailWith, which runs response::Fail on a throwaway request
 * and hands back status, body and log text together. They set what the caller is shown against
 * what the log keeps.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "pkg/pg/conn.hpp"
#include "pkg/response/response.hpp"

namespace {

using errors::Kind;

TEST(Envelope, Shapes) {
  // Without a third argument the details key is left out, not written as empty.
  EXPECT_EQ(
      response::Error("invalid_argument", "Store ID required"),
      R"({"success":false,"error":{"code":"invalid_argument","message":"Store ID required"}})");
  EXPECT_EQ(
      response::Error("invalid_argument", "Invalid request body", "EOF"),
      R"({"success":false,"error":{"code":"invalid_argument","message":"Invalid request body","details":"EOF"}})");
  EXPECT_EQ(
      response::Error("internal", "<b>&", "a<b"),
      R"({"success":false,"error":{"code":"internal","message":"\u003cb\u003e\u0026","details":"a\u003cb"}})");
  // The argument goes into the envelope as ready JSON: it is neither quoted nor escaped, and the
  // text null becomes a JSON null.
  EXPECT_EQ(response::Success(R"({"message":"ok"})"),
            R"({"success":true,"data":{"message":"ok"}})");
  EXPECT_EQ(response::Success("null"), R"({"success":true,"data":null})");
}

TEST(Envelope, EveryKindHasOneStatusAndCodeWord) {
  struct Case {
    Kind kind;
    int status;
    const char* code;
  } cases[] = {
      {Kind::kInvalidArgument, 400, "invalid_argument"},
      {Kind::kFailedPrecondition, 400, "failed_precondition"},
      {Kind::kConflict, 409, "conflict"},
      {Kind::kStale, 412, "precondition_failed"},
      {Kind::kUnprocessable, 422, "unprocessable"},
      {Kind::kUnauthenticated, 401, "unauthenticated"},
      {Kind::kPermissionDenied, 403, "permission_denied"},
      {Kind::kNotFound, 404, "not_found"},
      {Kind::kAlreadyExists, 409, "already_exists"},
      {Kind::kResourceExhausted, 429, "resource_exhausted"},
      {Kind::kAborted, 503, "aborted"},
      {Kind::kCancelled, 503, "cancelled"},
      {Kind::kDeadlineExceeded, 503, "deadline_exceeded"},
      {Kind::kUnavailable, 503, "unavailable"},
      {Kind::kInternal, 500, "internal"},
      {Kind::kUnknown, 500, "internal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(response::StatusOf(c.kind), c.status) << c.code;
    EXPECT_EQ(errors::KindName(c.kind), c.code);
    // The split between caller and service follows the status: 429 must count as a client kind,
    // 503 must not.
    EXPECT_EQ(errors::IsClientKind(c.kind), c.status < 500) << c.code;
  }
}

// The answer to a failed operation, and the log line it leaves.
struct Answered {
  int status;
  std::string body, log;
};

// Fails an operation under the request ID req-42, which the expected bodies and log lines quote.
Answered FailWith(std::string_view message, const errors::Error& err) {
  char* buf = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buf, &size);
  Answered a;
  {
    // The logger goes out of scope before the stream it was given is closed.
    logger::Logger log(logger::kDebug, out);
    http::Request req;
    http::Ctx c(req, context::Context::Background());
    c.ctx.SetRequestID("req-42");
    response::Fail(c, log, message, err);
    a.status = c.resp.status;
    a.body = c.resp.body;
  }
  // open_memstream settles buf and size only on a flush or close, so both are read after fclose.
  // The buffer then belongs to this function and is freed once copied.
  std::fclose(out);
  a.log.assign(buf, size);
  std::free(buf);
  return a;
}

TEST(Fail, CallerMistakesShowTheirTextAndHeadline) {
  const errors::Error not_found(Kind::kNotFound, "product not found", "Product not found");
  const auto a =
      FailWith("Failed to update product", errors::Wrap("failed to get product", not_found));
  // Wrapping keeps the kind and headline of not_found, so the headline replaces the message given
  // to Fail, while details show the whole chain.
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, R"({"success":false,"error":{"code":"not_found","message":"Product not found",)"
                    R"("details":"failed to get product: product not found"}})");
  EXPECT_NE(a.log.find(R"("level":"WARN")"), std::string::npos) << a.log;
  EXPECT_NE(a.log.find(R"("request_id":"req-42")"), std::string::npos) << a.log;

  // Re-classified: the new kind speaks, without the headline of what it wraps.
  const auto refresh = FailWith(
      "Invalid token", errors::WithKind(Kind::kUnauthenticated, "user not found", not_found));
  EXPECT_EQ(refresh.status, 401);
  EXPECT_EQ(refresh.body,
            R"({"success":false,"error":{"code":"unauthenticated","message":"Invalid token",)"
            R"("details":"user not found"}})");
}

TEST(Fail, DatabaseWordsNeverReachTheCaller) {
  // A value too long for its column is the caller's mistake, told in the service's words.
  const auto too_long = FailWith(
      "Failed to update store",
      errors::Wrap("failed to update store",
                   errors::Error::Internal(Kind::kInvalidArgument,
                                           "ERROR: value too long for type character varying(3) "
                                           "(SQLSTATE 22001)",
                                           "22001", "a value is too long for its field")));
  // The kind decides the status, even for an error built with Error::Internal; the SQL text goes
  // to the log and the last argument to the caller.
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(
      too_long.body,
      R"({"success":false,"error":{"code":"invalid_argument","message":"Failed to update store",)"
      R"("details":"a value is too long for its field"}})");
  EXPECT_NE(too_long.log.find("SQLSTATE 22001"), std::string::npos) << too_long.log;

  // A fault of the service shows the request id only; the log holds the chain, once.
  const auto down =
      FailWith("Failed to get profile",
               errors::Wrap("failed to get user", pg::Unavailable("connection refused")));
  EXPECT_EQ(down.status, 503);
  // The second literal needs the j delimiter because its text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string.
  EXPECT_EQ(down.body,
            R"({"success":false,"error":{"code":"unavailable","message":"Failed to get profile",)"
            R"j("details":"internal error (request req-42)"}})j");
  EXPECT_NE(down.log.find(R"("level":"ERROR")"), std::string::npos) << down.log;
  EXPECT_NE(down.log.find("connection refused"), std::string::npos) << down.log;
  // The first newline is also the last character, so exactly one line was written.
  EXPECT_EQ(down.log.find('\n'), down.log.size() - 1) << "one line: " << down.log;

  // An error nobody classified is internal, whatever its text says.
  const auto bug = FailWith("Failed to list orders", errors::New("ERROR: syntax error"));
  EXPECT_EQ(bug.status, 500);
  EXPECT_EQ(bug.body.find("ERROR:"), std::string::npos) << bug.body;
  EXPECT_NE(bug.body.find(R"("code":"internal")"), std::string::npos) << bug.body;
}

}  // namespace
