/*
 * Makes a change conditional on the record's version: inside one transaction the record is read,
 * its bytes are hashed into a tag, and the change runs only if the caller's list accepts that tag.
 */
#include "internal/platform/precondition_service.hpp"

#include <cstdio>

#include "internal/platform/errors.hpp"

namespace service {

// FNV-1a over the bytes: a change detector the caller compares, cheap enough for every GET.
std::string ETagOf(std::string_view representation) {
  uint64_t h = 14695981039346656037ULL;
  for (const char ch : representation) {
    // Without the cast, bytes from 0x80 up would sign-extend where char is signed and alter the
    // hash's high bits.
    h ^= static_cast<unsigned char>(ch);
    h *= 1099511628211ULL;
  }
  // Two quotes, 16 hex digits and the terminator take 19 bytes.
  char tag[21];
  std::snprintf(tag, sizeof tag, "\"%016llx\"", static_cast<unsigned long long>(h));
  return tag;
}

bool IfMatchAccepts(std::string_view if_match, std::string_view etag) {
  size_t start = 0;
  // An empty value still gives one pass, with an empty candidate that matches no quoted tag.
  while (start <= if_match.size()) {
    size_t end = if_match.find(',', start);
    if (end == std::string_view::npos)
      end = if_match.size();
    std::string_view candidate = if_match.substr(start, end - start);
    while (!candidate.empty() && (candidate.front() == ' ' || candidate.front() == '\t'))
      candidate.remove_prefix(1);
    while (!candidate.empty() && (candidate.back() == ' ' || candidate.back() == '\t'))
      candidate.remove_suffix(1);
    // A weak tag never matches for a change (strong comparison).
    if (candidate == "*" || candidate == etag)
      return true;
    start = end + 1;
  }
  return false;
}

Task<Result<int>> PreconditionService::RunIfMatch(const Context& ctx, std::string if_match,
                                                  Current current, Operation op,
                                                  std::string& current_tag) {
  auto run = [&]() -> Task<Result<int>> {
    auto now = co_await current();
    if (!now)
      co_return Fail(now.error());
    // Set before the comparison, so a refused caller also gets the tag; it predates op's change.
    current_tag = ETagOf(*now);
    if (!IfMatchAccepts(if_match, current_tag))
      co_return Fail(errors::WithCause("current ETag " + current_tag, kErrStale));
    co_return co_await op();
  };
  auto keep = [](int status) { return status >= 200 && status < 300; };
  co_return co_await pg::InRequestTx<int>(*pool_, ctx, run, keep);
}

}  // namespace service
