#pragma once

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

// The content type of a file by its name's extension, or else from its first bytes.
std::string ContentTypeFor(std::string_view name, std::string_view head);

}  // namespace http
