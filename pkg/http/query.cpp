#include "pkg/http/query.hpp"

#include "pkg/digest/digest.hpp"

namespace http {
namespace {

using digest::HexDigitValue;

// Query text is decoded leniently: a '%' that starts no escape is kept as it is, so lenient
// decoding always yields a text. Were it ever to refuse, the raw text is the closest reading.
std::string DecodeQueryText(std::string_view s) {
  auto decoded = PercentDecode(s, true, false);
  return decoded ? std::move(*decoded) : std::string(s);
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space, bool strict) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 &&
               HexDigitValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
      i += 2;
    } else if (s[i] == '%' && strict) {
      return std::nullopt;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= raw.size()) {
    const size_t amp = raw.find('&', start);
    const auto part =
        raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? raw.size() + 1 : amp + 1;
    if (part.empty())
      continue;
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(DecodeQueryText(part), "");
    } else {
      out.emplace_back(DecodeQueryText(part.substr(0, eq)), DecodeQueryText(part.substr(eq + 1)));
    }
  }
  return out;
}

std::optional<std::string> QueryValue(std::string_view raw, std::string_view key) {
  for (auto& [k, v] : ParseQuery(raw)) {
    if (k == key)
      return std::move(v);
  }
  return std::nullopt;
}

}  // namespace http
