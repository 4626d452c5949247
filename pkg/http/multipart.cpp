/*
 * Finds an uploaded file in a multipart/form-data body already held in memory. The boundary comes
 * from the Content-Type header, then the body is walked delimiter by delimiter; the headers of
 * each part are read until one names the wanted field and carries a file name. The same parameter
 * reader serves the request header and the part headers. A body cut off before the delimiter that
 * ends the wanted part is an error.
 */
#include "pkg/http/multipart.hpp"

#include <boost/beast/core/string.hpp>

namespace http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool IsSpecial(char c) {
  return std::string_view(R"(()<>@,;:\"/[]?=)").find(c) != std::string_view::npos;
}

// The value of a parameter (name="value" or name=value) in a header such as Content-Disposition.
// A quoted value may hold ';' and '=', and a backslash before a special character ('"', '\\',
// ';'...) stands for that character; any other backslash is kept (old browsers send Windows
// paths as file names). A quote left open takes the parameter's raw text, as written.
std::optional<std::string> Param(std::string_view header, std::string_view name) {
  // Starts behind the first ';', so the leading word, such as form-data, is not taken for a
  // parameter.
  size_t i = header.find(';');
  while (i != std::string_view::npos) {
    const size_t start = i + 1;
    const size_t eq = header.find_first_of("=;", start);
    if (eq == std::string_view::npos)
      return std::nullopt;
    if (header[eq] == ';') {  // a parameter without a value
      i = eq;
      continue;
    }
    const auto key = Trim(header.substr(start, eq - start));
    size_t at = eq + 1;
    while (at < header.size() && (header[at] == ' ' || header[at] == '\t'))
      ++at;
    std::string value;
    size_t next = std::string_view::npos;
    bool closed = false;
    if (at < header.size() && header[at] == '"') {
      size_t k = at + 1;
      for (; k < header.size(); ++k) {
        if (header[k] == '\\' && k + 1 < header.size() && IsSpecial(header[k + 1])) {
          // Steps over the escaped character, so \" does not close the value; in "C:\dir" the d is
          // not special and the backslash stays.
          value += header[++k];
        } else if (header[k] == '"') {
          closed = true;
          break;
        } else {
          value += header[k];
        }
      }
      // Searched from behind the closing quote, so a ';' inside the quotes does not end the
      // parameter.
      if (closed)
        next = header.find(';', k + 1);
    }
    if (!closed) {
      next = header.find(';', at);
      // Overwrites whatever the quoted scan gathered: name="a;b without a closing quote yields "a
      // with its opening quote.
      value = std::string(Trim(
          header.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at)));
    }
    if (boost::beast::iequals(key, name))
      return value;
    i = next;
  }
  return std::nullopt;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && boost::beast::iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace

Result<FormFile> FindFormFile(const Request& req, std::string_view field) {
  const auto type = req.headers.Get("Content-Type");
  if (!type || !StartsWithNoCase(Trim(*type), "multipart/form-data")) {
    return Fail(std::string("request Content-Type isn't multipart/form-data"));
  }
  const auto boundary = Param(*type, "boundary");
  if (!boundary || boundary->empty())
    return Fail(std::string("no multipart boundary param in Content-Type"));
  const std::string delimiter = "--" + *boundary;
  std::string_view body = req.body;

  size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos)
    return Fail(std::string("multipart: NextPart: EOF"));
  for (;;) {
    // At the top of each round pos is at the start of a delimiter.
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--")
      break;  // closing delimiter
    const size_t headers_start = body.find("\r\n", pos);
    if (headers_start == std::string_view::npos)
      return Fail(std::string("multipart: NextPart: unexpected EOF"));
    const size_t headers_end = body.find("\r\n\r\n", headers_start);
    if (headers_end == std::string_view::npos)
      return Fail(std::string("multipart: NextPart: unexpected EOF"));
    const size_t data_start = headers_end + 4;
    // The line break before a delimiter belongs to it, not to the data; an empty part matches
    // right at data_start.
    const size_t next = body.find("\r\n" + delimiter, data_start);
    if (next == std::string_view::npos)
      return Fail(std::string("multipart: NextPart: unexpected EOF"));

    std::string disposition, part_type;
    std::string_view headers = body.substr(headers_start + 2, headers_end - headers_start - 2);
    while (!headers.empty()) {
      const size_t eol = headers.find("\r\n");
      const auto line = headers.substr(0, eol);
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        const auto name = Trim(line.substr(0, colon));
        const auto value = Trim(line.substr(colon + 1));
        if (boost::beast::iequals(name, "Content-Disposition"))
          disposition = value;
        // The first non-empty Content-Type is kept, whereas a repeated Content-Disposition
        // replaces the earlier one.
        if (boost::beast::iequals(name, "Content-Type") && part_type.empty())
          part_type = value;
      }
      if (eol == std::string_view::npos)
        break;
      headers.remove_prefix(eol + 2);
    }
    const auto part_name = Param(disposition, "name");
    const auto filename = Param(disposition, "filename");
    // A plain field of the same name has no filename and is passed over; an empty filename still
    // counts.
    if (part_name && *part_name == field && filename) {
      return FormFile{*filename, part_type, body.substr(data_start, next - data_start)};
    }
    // Skips the line break, leaving pos on the "--" that the next round expects.
    pos = next + 2;
  }
  return Fail(std::string("http: no such file"));
}

}  // namespace http
