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

// Readers trim unquoted spaces and tabs at a field's ends, so those are quoted too. The field is
// prefix then text.
bool NeedsQuotes(std::string_view prefix, std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  const std::string_view first = prefix.empty() ? text : prefix;
  return text.find_first_of(",\"\r\n") != std::string_view::npos ||
         (!first.empty() && blank(first.front())) || (!text.empty() && blank(text.back()));
}

// Needs the apostrophe: a text that is formula-like once any apostrophes it starts with are
// passed over (else the import, taking one apostrophe off, would change it).
bool Neutralise(std::string_view text) {
  const size_t first = text.find_first_not_of('\'');
  return first != std::string_view::npos && FormulaLike(text.substr(first));
}

}  // namespace

void Record::Field(std::string_view prefix, std::string_view text) {
  if (!first_)
    out_ += ',';
  first_ = false;
  if (!NeedsQuotes(prefix, text)) {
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
  Field(Neutralise(text) ? "'" : "", text);
}

void Record::Plain(std::string_view value) {
  Field("", value);
}

std::string_view ImportText(std::string_view field) {
  if (field.size() >= 2 && field.front() == '\'' && Neutralise(field.substr(1)))
    field.remove_prefix(1);
  return field;
}

}  // namespace csv
