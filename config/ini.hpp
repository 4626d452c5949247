#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/error.hpp"

namespace config {

// A parsed INI document. Key lines before the first header belong to the unnamed section "".
class IniFile {
 public:
  // The value of key in section with %(name)s references resolved; none when the key is absent.
  [[nodiscard]] std::optional<std::string> Get(const std::string& section,
                                               const std::string& key) const;
  [[nodiscard]] bool HasSection(const std::string& section) const {
    return sections_.count(section) != 0;
  }

  void Set(const std::string& section, std::string key, std::string value) {
    sections_[section][std::move(key)] = std::move(value);
  }

 private:
  [[nodiscard]] const std::string* Raw(const std::string& section, const std::string& key) const;

  std::map<std::string, std::map<std::string, std::string>> sections_;
};

// Parses INI text: # and ; comments, [section] headers, key = value or key: value lines,
// inline comments, quoted values, back-quote and """ values over several lines, backslash
// continuation, and %(name)s references.
Result<IniFile> ParseIni(std::string_view text);

}  // namespace config
