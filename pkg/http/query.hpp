#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Decodes %XX escapes ("+" as a space when plusIsSpace). A malformed escape makes it fail when
// strict; otherwise it is kept as written.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space, bool strict);

// The decoded key/value pairs of a query string, in order ("+" is a space).
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);
// The first value of key; none when the key is absent.
std::optional<std::string> QueryValue(std::string_view raw, std::string_view key);

}  // namespace http
