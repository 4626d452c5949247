#include <csv.h>

#include <algorithm>

#include "pkg/csv/csv.hpp"

// Reading is libcsv's (Debian's libcsv-dev): a small, long-kept parser of exactly this format,
// fed the text in one piece, calling back per field and per record.
namespace csv {
namespace {

// Fields a record may have: a file of nothing but commas must not become millions of strings.
constexpr size_t kMaxFields = 256;

struct Reader {
  Rows rows;
  std::vector<std::string> record;
  size_t max_records = 0;
  bool too_many = false, too_wide = false;

  static void Field(void* data, size_t size, void* self) {
    auto& r = *static_cast<Reader*>(self);
    if (r.record.size() == kMaxFields) {
      r.too_wide = true;
      return;
    }
    r.record.emplace_back(data == nullptr ? "" : std::string(static_cast<char*>(data), size));
  }
  static void End(int, void* self) {
    auto& r = *static_cast<Reader*>(self);
    if (r.record.empty())
      return;
    if (r.rows.size() == r.max_records || r.too_wide) {
      r.too_many = r.too_many || r.rows.size() == r.max_records;
      r.record.clear();
      return;
    }
    r.rows.push_back(std::move(r.record));
    r.record.clear();
  }
};

}  // namespace

const errors::Error kErrTooManyRecords(errors::Kind::kInvalidArgument, "too many records");

Result<Rows> Parse(std::string_view text, size_t max_records) {
  if (text.starts_with("\xEF\xBB\xBF"))
    text.remove_prefix(3);
  csv_parser parser{};
  if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0)
    return Fail("csv: cannot start the parser");
  // Grown in large steps: a long quoted field would otherwise be reallocated every 128 bytes.
  csv_set_blk_size(&parser, 64 << 10);
  Reader reader;
  reader.max_records = max_records;
  const size_t read =
      csv_parse(&parser, text.data(), text.size(), &Reader::Field, &Reader::End, &reader);
  const bool parsed =
      read == text.size() && csv_fini(&parser, &Reader::Field, &Reader::End, &reader) == 0;
  const int error = csv_error(&parser);
  csv_free(&parser);
  if (!parsed) {
    if (error == CSV_EPARSE) {
      const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<long>(read), '\n');
      return Fail(errors::InvalidArgument("malformed CSV near line " + std::to_string(line)));
    }
    return Fail(std::string("csv: ") + csv_strerror(error));
  }
  if (reader.too_wide)
    return Fail(
        errors::InvalidArgument("a row has more than " + std::to_string(kMaxFields) + " fields"));
  if (reader.too_many) {
    return Fail(errors::WithCause("more than " + std::to_string(max_records) + " rows",
                                  kErrTooManyRecords));
  }
  return std::move(reader.rows);
}

}  // namespace csv
