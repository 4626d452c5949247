#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "pkg/http/context.hpp"

namespace http {

// Cleans a slash-separated path as an absolute path: "." and ".." resolved, no double slashes,
// so the result never climbs above "/".
std::string CleanPath(std::string_view p);

// Serves files below root for GET and HEAD; the path parameter "filepath" names the file. Files
// only (a directory or anything that cannot be opened is 404, nothing is ever listed); nothing
// outside root, symbolic links included. An empty root serves nothing.
HandlerFunc StaticFiles(std::string root);

// The part of a resource a GET or HEAD asks for: the status to answer (200, or 206 for a range)
// and the bytes to send.
struct BodyPlan {
  int status;
  uint64_t offset, length;
};
// Answers the caching and range headers of a resource of size bytes last changed at modified:
// sets Last-Modified, Accept-Ranges and Content-Type (and Content-Range for a range); writes 304
// (not modified since If-Modified-Since) or 416 (a range past the end) itself, then returns none.
std::optional<BodyPlan> PlanBody(Ctx& c, uint64_t size,
                                 std::chrono::system_clock::time_point modified,
                                 const std::string& content_type);

// The content type of a file by its name's extension, or else from its first bytes.
std::string ContentTypeFor(std::string_view name, std::string_view head);
// The usual extension of a content type (".png" for image/png), with its dot; empty for a type
// without one.
std::string_view ExtensionFor(std::string_view content_type);

}  // namespace http
