/*
 * Answers requests with files from below one root directory and works out the headers and byte
 * span of such answers. The handler cleans the requested path, resolves links, opens the file and
 * picks a content type from its name or its first bytes. PlanBody then either settles the answer
 * itself (304 or 416) or returns the status, offset and length to send. The handler attaches the
 * open file to the response as a region, so the body is not read here.
 */
#include "pkg/http/static.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

#include "pkg/timeutil/timeutil.hpp"

namespace http {
namespace {

// Lowers ASCII letters only, whatever the locale; bytes of multibyte characters pass through
// untouched.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// File extensions and the content types they stand for; a type's usual extension comes first.
const std::pair<std::string_view, std::string_view> kTypes[] = {
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".png", "image/png"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".svg", "image/svg+xml"},
    {".avif", "image/avif"},
    {".ico", "image/x-icon"},
    {".pdf", "application/pdf"},
    {".txt", "text/plain; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".xml", "text/xml; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".wasm", "application/wasm"}};

// Signatures are tried first, then HTML, then plain text as the fallback. An empty head therefore
// comes out as text/plain.
std::string SniffContentType(std::string_view head) {
  auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n"))
    return "image/png";
  if (starts("\xFF\xD8\xFF"))
    return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a"))
    return "image/gif";
  // RIFF is a container shared by other formats, so the tag at offset 8 decides. The size check
  // comes first because substr(8, 4) throws on a head shorter than 8 bytes.
  if (head.size() >= 12 && starts("RIFF") && head.substr(8, 4) == "WEBP")
    return "image/webp";
  if (starts("%PDF-"))
    return "application/pdf";
  size_t i = 0;
  while (i < head.size() &&
         (head[i] == ' ' || head[i] == '\t' || head[i] == '\n' || head[i] == '\r'))
    ++i;
  // 14 is the length of "<!doctype html", the longer of the two prefixes compared.
  const std::string lowered = Lower(head.substr(i, 14));
  if (lowered.rfind("<!doctype html", 0) == 0 || lowered.rfind("<html", 0) == 0)
    return "text/html; charset=utf-8";
  for (const char ch : head) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters;
    // unsigned, UTF-8 text still counts as text.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != 0x1b)
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// When ParseRange returns true with whole unset, length is at least 1 and start + length does not
// exceed the file's size.
struct ByteRange {
  uint64_t start, length;
};

// One "bytes=a-b" range of a file of size bytes. Returns false for a range that cannot be
// satisfied; sets whole for a header that is absent, malformed or asks for several ranges.
bool ParseRange(std::string_view header, uint64_t size, ByteRange& out, bool& whole) {
  whole = true;
  if (header.substr(0, 6) != "bytes=")
    return true;
  const auto byte_ranges = header.substr(6);
  if (byte_ranges.find(',') != std::string_view::npos)
    return true;
  const size_t dash = byte_ranges.find('-');
  if (dash == std::string_view::npos)
    return true;
  const std::string first(byte_ranges.substr(0, dash)), last(byte_ranges.substr(dash + 1));
  auto number = [](const std::string& s, uint64_t& v) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
      return false;
    v = std::strtoull(s.c_str(), nullptr, 10);
    return true;
  };
  uint64_t a = 0, b = 0;
  // A suffix range counts from the end: "bytes=-200" of 1000 bytes gives start 800, length 200. A
  // suffix longer than the file is cut to the whole file; "bytes=-0" cannot be satisfied.
  if (first.empty()) {
    if (!number(last, b))
      return true;
    whole = false;
    if (b == 0)
      return false;
    if (b > size)
      b = size;
    out = {size - b, b};
    return size > 0;
  }
  if (!number(first, a))
    return true;
  // A reversed range such as "bytes=500-100" counts as malformed, so the header is ignored rather
  // than refused.
  if (!last.empty() && (!number(last, b) || b < a))
    return true;
  whole = false;
  // This also turns away every start in an empty file, so size - 1 below cannot wrap. A number too
  // large for strtoull comes back as the maximum and is caught here too.
  if (a >= size)
    return false;
  // The last position is inclusive and may overshoot: of 1000 bytes, "bytes=900-" and
  // "bytes=900-5000" both give start 900, length 100.
  if (last.empty() || b >= size)
    b = size - 1;
  out = {a, b - a + 1};
  return true;
}

}  // namespace

// Works on the text alone, without touching the disk. The result starts with a slash and has no
// trailing one unless it is "/"; a ".." at the top is dropped, so "a/../../b/" becomes "/b".
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    const size_t slash = p.find('/', i);
    const auto part =
        p.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (part == "..") {
      if (!parts.empty())
        parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos)
      break;
    i = slash + 1;
  }
  std::string out;
  for (const auto part : parts)
    out += "/" + std::string(part);
  return out.empty() ? "/" : out;
}

std::string ContentTypeFor(std::string_view name, std::string_view head) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension and is
  // sniffed.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string ext = Lower(name.substr(dot));
    for (const auto& [e, type] : kTypes) {
      if (ext == e)
        return std::string(type);
    }
  }
  return SniffContentType(head.substr(0, 512));
}

// The match is exact, parameters included: "text/html; charset=utf-8" gives ".html", plain
// "text/html" gives nothing. The view points into the static table, so it stays valid.
std::string_view ExtensionFor(std::string_view content_type) {
  for (const auto& [ext, type] : kTypes) {
    if (type == content_type)
      return ext;
  }
  return "";
}

// The coroutine reads root through the closure, not from its own frame, so the returned handler
// must outlive every task it starts.
HandlerFunc StaticFiles(std::string root) {
  return [root = std::move(root)](Ctx& c) -> Task<void> {
    // An uploaded file may hold anything: a browser that opens it runs no script and loads
    // nothing it names.
    c.SetHeader("Content-Security-Policy", "default-src 'none'");
    auto not_found = [&c] { c.Write(404, "", ""); };
    if (root.empty()) {
      not_found();
      co_return;
    }
    const std::string requested = std::string(c.Param("filepath"));
    if (requested.size() >= 11 && requested.ends_with("/index.html")) {
      c.SetHeader("Location", "./");
      c.Write(301, "", "");
      co_return;
    }
    const std::string rel = CleanPath(requested);

    // The real location must stay inside the real root, whatever links lie on the way.
    char real_root[PATH_MAX], real_file[PATH_MAX];
    // realpath fails for a path that does not exist, so a missing file ends here as a 404.
    if (realpath(root.c_str(), real_root) == nullptr ||
        realpath((root + rel).c_str(), real_file) == nullptr) {
      not_found();
      co_return;
    }
    const std::string base = real_root, file = real_file;
    // The slash added to base keeps a sibling out: with root "/srv/www", "/srv/www-old/a" does not
    // match. A base of "/" already ends in one.
    if (file != base && file.rfind(base == "/" ? base : base + "/", 0) != 0) {
      not_found();
      co_return;
    }
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // A directory can be opened read-only but is not a regular file, so it gets 404 and no
    // listing.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0)
        close(fd);
      not_found();
      co_return;
    }
    FileRegion whole{
        .fd = FileRegion::Own(fd), .offset = 0, .length = static_cast<uint64_t>(st.st_size)};
    // The type comes from the name, else from the first bytes: only those are read here.
    std::string head(std::min<uint64_t>(whole.length, 512), '\0');
    // A failed or empty read leaves head empty, and the type then rests on the extension or the
    // text/plain fallback.
    const ssize_t got = pread(fd, head.data(), head.size(), 0);
    head.resize(got > 0 ? static_cast<size_t>(got) : 0);

    const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    // The name passed is the resolved one, so a link takes the type of its target's extension.
    const auto plan = PlanBody(c, whole.length, modified, ContentTypeFor(file, head));
    if (!plan)
      co_return;
    c.WriteStatus(plan->status);
    c.resp.file = FileRegion{.fd = whole.fd, .offset = plan->offset, .length = plan->length};
  };
}

// An empty result means the answer is already set on c and the caller must add nothing to it.
std::optional<BodyPlan> PlanBody(Ctx& c, uint64_t size,
                                 std::chrono::system_clock::time_point modified,
                                 const std::string& content_type) {
  // HTTP dates have whole seconds: a file changed within the second reads as unchanged since.
  modified = std::chrono::floor<std::chrono::seconds>(modified);
  c.SetHeader("Last-Modified", timeutil::HttpDate(modified));
  c.SetHeader("Accept-Ranges", "bytes");
  // A request with a Range skips the date check and gets its bytes even when the file is
  // unchanged. A date that does not parse is ignored as well.
  if (auto ims = c.Header("If-Modified-Since"); ims && !c.Header("Range")) {
    std::chrono::system_clock::time_point since;
    if (timeutil::ParseHttpDate(std::string(*ims), since) && modified <= since) {
      c.WriteStatus(304);
      return std::nullopt;
    }
  }
  c.SetHeader("Content-Type", content_type);
  if (auto range = c.Header("Range")) {
    ByteRange r{};
    bool everything = true;
    if (!ParseRange(*range, size, r, everything)) {
      c.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      c.Write(416, "text/plain; charset=utf-8", "invalid range: failed to overlap\n");
      return std::nullopt;
    }
    if (!everything) {
      // Content-Range names the last byte inclusively: start 800 and length 200 of 1000 read
      // "bytes 800-999/1000".
      c.SetHeader("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                       std::to_string(r.start + r.length - 1) + "/" +
                                       std::to_string(size));
      return BodyPlan{206, r.start, r.length};
    }
  }
  return BodyPlan{200, 0, size};
}

}  // namespace http
