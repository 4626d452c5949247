#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.hpp"
#include "pkg/http/context.hpp"

namespace http {

struct FormFile {
  std::string filename;
  std::string content_type;  // the part's own Content-Type, or empty
  std::string_view data;     // a view into the request body
};

// Finds the file part named field in a multipart/form-data body. The body is already bounded by
// the server's body limit; the parts are views into it, nothing is copied.
Result<FormFile> FindFormFile(const Request& req, std::string_view field);

}  // namespace http
