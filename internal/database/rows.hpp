#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/core/domain/models.hpp"
#include "pkg/pg/rows.hpp"
#include "pkg/record/sql.hpp"

// Conversions between column values and record fields. Times travel as epoch seconds (read) and
// RFC 3339 UTC text (written), so the session's time zone never matters.
namespace repository::rows {

using record::cell::OptTimeParam;
using record::cell::TextListParam;
using record::cell::TimeParam;

// The select list of a described record, made once.
template <record::Described T>
const std::string& Columns() {
  static const std::string kList = record::SelectList<T>();
  return kList;
}
// "INSERT INTO table (…) VALUES (…)" of one record; its parameters are record::Params.
template <record::Described T>
std::string InsertInto(std::string_view table) {
  return "INSERT INTO " + std::string(table) + " " + record::InsertColumns<T>() + " VALUES " +
         record::InsertRow<T>();
}

// A sum of amounts computed by the database, which may exceed what an amount holds.
Result<money::Money> SumAt(const pg::Rows& r, int row, int col);

// The ordering clause of a page of products or orders: a sortable column of table (any letter
// case) and asc/desc (any letter case), each falling back on its own default (created_at, desc),
// then the id the same way: rows that tie on the column keep one order, so pages never overlap.
// Columns are named after alias when given. Input never reaches SQL as is.
std::string SortClause(const std::string& table, const std::string& sort_by,
                       const std::string& sort_dir, std::string_view alias = {});

// Zero time values become the current time on insert.
domain::Time OrNow(domain::Time t);
// text as a LIKE pattern that matches itself only: %, _ and the escape character \ escaped.
std::string LikeLiteral(std::string_view text);
// Ends a list's statement as one page of an export, newest first by key: after the given row
// (none: from the newest), at most limit rows. Each page costs one index range, however deep.
void NewestFirstAfter(std::string& sql, pg::Params& args, const domain::Time* after_created,
                      const std::string* after_id, int64_t limit);
// The same after a record with created_at and id.
template <class T>
void NewestFirstAfter(std::string& sql, pg::Params& args, const T* after, int64_t limit) {
  NewestFirstAfter(sql, args, after ? &after->created_at : nullptr, after ? &after->id : nullptr,
                   limit);
}
// Every row read as a T.
template <record::Described T>
std::vector<T> ReadAll(const pg::Rows& r) {
  std::vector<T> out;
  out.reserve(static_cast<size_t>(r.Size()));
  for (int i = 0; i < r.Size(); ++i)
    out.push_back(record::ReadRow<T>(r, i));
  return out;
}
// A JSON array of ids: one statement parameter for a list of any length.
std::string IdsJSON(const std::vector<std::string>& ids);

}  // namespace repository::rows
