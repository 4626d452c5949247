#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/core/domain/models.hpp"
#include "pkg/pg/rows.hpp"

// Conversions between column values and record fields. Times travel as epoch seconds (read) and
// RFC 3339 UTC text (written), so the session's time zone never matters.
namespace repository::rows {

// "extract(epoch from col)" text to an instant; exact to the microsecond.
domain::Time EpochToTime(std::string_view text);
std::optional<domain::Time> OptTime(const pg::Rows& r, int row, int col);
domain::Time TimeAt(const pg::Rows& r, int row, int col);
std::string TimeParam(domain::Time t);
std::optional<std::string> OptTimeParam(const std::optional<domain::Time>& t);

// An amount column (numeric with two places), read from its text exactly. Every value such a
// column holds fits an amount. A value with more places (a number inside a JSON document) is
// rounded half away from zero to the cent; NULL, and NaN, which nothing here writes, read as 0.
money::Money MoneyAt(const pg::Rows& r, int row, int col);
// A sum of amounts computed by the database, which may exceed what an amount holds.
Result<money::Money> SumAt(const pg::Rows& r, int row, int col);

// A text list read through array_to_json; NULL reads as none.
std::optional<std::vector<std::string>> TextList(const pg::Rows& r, int row, int col);
// A text list written as a JSON array (converted in SQL); an empty or absent list is NULL.
std::optional<std::string> TextListParam(const std::optional<std::vector<std::string>>& list);

// A jsonb column's object, or an empty object for NULL.
boost::json::object JsonObject(const pg::Rows& r, int row, int col);
std::string Member(const boost::json::object& o, const char* key);

// The ordering clause of a page of products or orders: a sortable column of table (any letter
// case) and asc/desc (any letter case), each falling back on its own default (created_at, desc).
// Input never reaches SQL as is.
std::string SortClause(const std::string& table, const std::string& sort_by,
                       const std::string& sort_dir);

// Zero time values become the current time on insert.
domain::Time OrNow(domain::Time t);
// A JSON array of ids: one statement parameter for a list of any length.
std::string IdsJSON(const std::vector<std::string>& ids);

}  // namespace repository::rows
