#include "pkg/csv/csv.hpp"

namespace csv {
namespace {

bool FormulaLike(std::string_view text) {
  if (text.empty())
    return false;
  switch (text.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      return true;
    default:
      return false;
  }
}

bool NeedsQuotes(std::string_view text) {
  if (text.empty())
    return false;
  return text.find_first_of(",\"\r\n") != std::string_view::npos || text.front() == ' ' ||
         text.back() == ' ';
}

}  // namespace

void Record::Field(std::string_view prefix, std::string_view text) {
  if (!first_)
    out_ += ',';
  first_ = false;
  if (!NeedsQuotes(text)) {
    out_.append(prefix).append(text);
    return;
  }
  out_ += '"';
  out_.append(prefix);
  for (char c : text) {
    if (c == '"')
      out_ += '"';
    out_ += c;
  }
  out_ += '"';
}

void Record::Text(std::string_view text) {
  Field(FormulaLike(text) ? "'" : "", text);
}

void Record::Plain(std::string_view value) {
  Field("", value);
}

std::string_view ImportText(std::string_view field) {
  if (field.size() >= 2 && field.front() == '\'' && FormulaLike(field.substr(1)))
    field.remove_prefix(1);
  return field;
}

}  // namespace csv
