#include "fuzz/targets.hpp"
#include "pkg/http/multipart.hpp"

namespace fuzz {

// Image uploads: the first line is the Content-Type header, the rest is the body.
void Multipart(std::string_view data) {
  const size_t eol = data.find('\n');
  if (eol == std::string_view::npos)
    return;
  http::Request req;
  req.method = "POST";
  req.headers.Add("Content-Type", std::string(data.substr(0, eol)));
  req.body = std::string(data.substr(eol + 1));
  auto file = http::FindFormFile(req, "image");
  if (!file)
    return;
  const char* begin = req.body.data();
  const char* end = begin + req.body.size();
  Check(file->data.empty() ||
            (file->data.data() >= begin && file->data.data() + file->data.size() <= end),
        "the file's bytes lie inside the body");
}

}  // namespace fuzz
