#include "config/ini.hpp"

#include <algorithm>
#include <vector>

namespace config {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front()))
    s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsSpace(s.back()))
    s.remove_suffix(1);
  return s;
}

// Splits text into lines, each keeping its trailing '\n' (the last one may lack it).
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// True when s is wrapped in one pair of q with no other q inside.
bool HasSurroundingQuote(std::string_view s, char q) {
  return s.size() >= 2 && s.front() == q && s.back() == q && std::count(s.begin(), s.end(), q) == 2;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : lines_(SplitLines(text)) {}

  Result<IniFile> Parse() {
    IniFile file;
    std::string section;
    while (next_ < lines_.size()) {
      const std::string_view raw = lines_[next_++];
      const std::string_view line = TrimLeft(raw);
      if (line.empty() || line.front() == '#' || line.front() == ';')
        continue;
      const std::string shown(Trim(line));
      if (line.front() == '[') {
        const size_t close = line.rfind(']');
        if (close == std::string_view::npos)
          return Fail("unclosed section: " + shown);
        if (close == 1)
          return Fail(std::string("empty section name"));
        section = std::string(line.substr(1, close - 1));
        continue;
      }
      const size_t delim = line.find_first_of("=:");
      if (delim == std::string_view::npos)
        return Fail("key-value delimiter not found: " + shown);
      if (delim == 0)
        return Fail("empty key name: " + shown);
      std::string key(Trim(line.substr(0, delim)));
      auto value = ReadValue(line.substr(delim + 1));
      if (!value)
        return Fail(value.error());
      file.Set(section, std::move(key), std::move(*value));
    }
    return file;
  }

 private:
  Result<std::string> ReadValue(std::string_view rest) {
    const std::string_view line = TrimLeft(rest);
    if (line.empty())
      return std::string();

    std::string_view mark;
    if (line.size() > 3 && line.substr(0, 3) == R"(""")") {
      mark = R"(""")";
    } else if (line.front() == '`') {
      mark = "`";
    }
    if (!mark.empty()) {
      const std::string_view body = line.substr(mark.size());
      const size_t close = body.rfind(mark);
      if (close != std::string_view::npos)
        return std::string(body.substr(0, close));
      return ReadMultiline(line, body, mark);
    }

    std::string_view value = Trim(line);
    if (!value.empty() && value.back() == '\\') {
      return ReadContinuation(std::string(value.substr(0, value.size() - 1)));
    }
    const size_t comment = value.find_first_of("#;");
    if (comment != std::string_view::npos)
      value = Trim(value.substr(0, comment));
    if (HasSurroundingQuote(value, '\'') || HasSurroundingQuote(value, '"')) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }

  // A quoted value whose closing mark is on a later line; the line breaks are kept.
  Result<std::string> ReadMultiline(std::string_view first, std::string_view body,
                                    std::string_view mark) {
    std::string value(body);
    while (next_ < lines_.size()) {
      const std::string_view line = lines_[next_++];
      const size_t close = line.rfind(mark);
      if (close != std::string_view::npos) {
        value.append(line.substr(0, close));
        return value;
      }
      value.append(line);
    }
    return Fail("missing closing quote " + std::string(mark) +
                " for value: " + std::string(Trim(first)));
  }

  // A value ending in a backslash goes on with the next line, trimmed, until a line that does not.
  Result<std::string> ReadContinuation(std::string value) {
    while (next_ < lines_.size()) {
      const std::string_view next = Trim(lines_[next_++]);
      if (next.empty())
        break;
      value.append(next);
      if (value.back() != '\\')
        break;
      value.pop_back();
    }
    return value;
  }

  std::vector<std::string_view> lines_;
  size_t next_ = 0;
};

struct Reference {
  size_t at;
  size_t length;
  std::string name;
};

// The first %(name)s in value, name being one or more characters other than ')'.
std::optional<Reference> FindReference(const std::string& value) {
  for (size_t open = value.find("%("); open != std::string::npos;
       open = value.find("%(", open + 1)) {
    const size_t close = value.find(')', open + 2);
    if (close == std::string::npos)
      return std::nullopt;
    if (close > open + 2 && close + 1 < value.size() && value[close + 1] == 's') {
      return Reference{open, close + 2 - open, value.substr(open + 2, close - open - 2)};
    }
  }
  return std::nullopt;
}

// References that refer to each other can double a value each round; expansion stops before a
// value outgrows this.
constexpr size_t kMaxExpandedValue = 1 << 20;

// Every occurrence of text replaced in one pass; none when the result would be too large.
std::optional<std::string> ReplaceAll(const std::string& value, const std::string& text,
                                      const std::string& with) {
  std::string out;
  size_t from = 0;
  for (size_t at = value.find(text); at != std::string::npos; at = value.find(text, from)) {
    if (out.size() + (at - from) + with.size() > kMaxExpandedValue)
      return std::nullopt;
    out.append(value, from, at - from).append(with);
    from = at + text.size();
  }
  if (out.size() + (value.size() - from) > kMaxExpandedValue)
    return std::nullopt;
  out.append(value, from, std::string::npos);
  return out;
}

}  // namespace

const std::string* IniFile::Raw(const std::string& section, const std::string& key) const {
  const auto s = sections_.find(section);
  if (s == sections_.end())
    return nullptr;
  const auto k = s->second.find(key);
  return k == s->second.end() ? nullptr : &k->second;
}

std::optional<std::string> IniFile::Get(const std::string& section, const std::string& key) const {
  const std::string* raw = Raw(section, key);
  if (raw == nullptr)
    return std::nullopt;
  std::string value = *raw;
  // Each round replaces the first reference; one that names no key, or the key itself, stops it.
  for (int round = 0; round < 99; ++round) {
    const auto ref = FindReference(value);
    if (!ref)
      break;
    const std::string* target = Raw(section, ref->name);
    if (target == nullptr)
      target = Raw("", ref->name);
    if (target == nullptr || target == raw)
      break;
    auto replaced = ReplaceAll(value, value.substr(ref->at, ref->length), *target);
    if (!replaced)
      break;
    value = std::move(*replaced);
  }
  return value;
}

Result<IniFile> ParseIni(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    text.remove_prefix(3);
  return Parser(text).Parse();
}

}  // namespace config
