#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.hpp"

// RFC 4180 CSV: fields separated by commas, records ended by CRLF, a field quoted when it holds
// a comma, a quote, a line break or a space or tab at either end, its quotes doubled.
namespace csv {

// One record appended to out, field by field.
class Record {
 public:
  explicit Record(std::string& out) : out_(out) {}
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  ~Record() { out_ += "\r\n"; }

  // A text field. A text a spreadsheet would take for a formula (starting with = + - @, a tab or
  // a carriage return) is written with a leading apostrophe, which spreadsheets show as text;
  // ImportText takes it off again. A text that already starts with an apostrophe before such a
  // character gets one more, so it reads back as it was.
  void Text(std::string_view text);
  // A number or another value that is never a formula.
  void Plain(std::string_view value);

 private:
  void Field(std::string_view prefix, std::string_view text);

  std::string& out_;
  bool first_ = true;
};

// A text field as exported back to what it was: the apostrophe Record::Text put before a
// formula-like text is taken off.
std::string_view ImportText(std::string_view field);

using Rows = std::vector<std::vector<std::string>>;

// The records of a CSV text (RFC 4180, read strictly: a stray quote is an error), at most
// max_records of them and 256 fields each, else an invalid-argument error saying which limit or
// line failed. A
// leading UTF-8 byte order mark is skipped; blank lines are no records.
Result<Rows> Parse(std::string_view text, size_t max_records);
// The cause of Parse's refusal of a text of more than max_records records.
extern const errors::Error kErrTooManyRecords;

}  // namespace csv
