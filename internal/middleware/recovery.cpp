/*
 * Awaits the rest of the chain inside a try block and turns whatever escapes into a text. That
 * text alone picks the path: a lost connection gets one line and an entry in private_errors,
 * anything else a full report and a 500. Nothing is rethrown, so the steps around this one resume
 * normally.
 */
#include <execinfo.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>

#include "internal/middleware/middleware.hpp"
#include "pkg/timeutil/timeutil.hpp"

namespace middleware {
namespace {

// Takes a copy to lower-case, so the caller still prints the original wording.
bool IsBrokenConnection(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  return text.find("broken pipe") != std::string::npos ||
         text.find("connection reset by peer") != std::string::npos;
}

void Report(const http::Ctx& c, const std::string& failure, bool debug_mode) {
  std::string text =
      "[Recovery] " + timeutil::RFC3339Nano(timeutil::Now(), false) + " panic recovered:\n";
  if (debug_mode) {
    text += c.req.method + " " + c.req.path +
            (c.req.raw_query.empty() ? "" : "?" + c.req.raw_query) + "\n";
    for (const auto& [name, value] : c.req.headers.fields) {
      // The size test keeps out longer names that merely begin with these 13 characters.
      const bool secret = name.size() == 13 && strncasecmp(name.c_str(), "Authorization", 13) == 0;
      text += name + ": " + (secret ? "*" : value) + "\n";
    }
  }
  text += failure + "\n";
  std::fputs(text.c_str(), stderr);
  void* frames[64];
  // The throwing frames are already unwound, so the trace shows the path to this call, not the
  // throw.
  const int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  std::fflush(stderr);
}

}  // namespace

http::HandlerFunc Recovery(bool debug_mode) {
  return [debug_mode](http::Ctx& c) -> Task<void> {
    // An optional, so that an exception with an empty what() still counts as a failure.
    std::optional<std::string> failure;
    try {
      co_await c.Next();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    if (!failure)
      co_return;
    c.Abort();
    if (IsBrokenConnection(*failure)) {
      std::fprintf(stderr, "[Recovery] %s broken connection: %s\n",
                   timeutil::RFC3339Nano(timeutil::Now(), false).c_str(), failure->c_str());
      c.private_errors.push_back(*failure);
      co_return;
    }
    Report(c, *failure, debug_mode);
    c.WriteStatus(500);
  };
}

}  // namespace middleware
