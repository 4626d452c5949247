#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "pkg/money/money.hpp"
#include "pkg/pg/rows.hpp"
#include "pkg/record/json.hpp"
#include "pkg/record/record.hpp"
#include "pkg/timeutil/timeutil.hpp"

// A described record as rows: each stored member is the column of its name. The select list,
// the row reader and the insert lists all walk the same description, so a reader can never fall
// out of step with its select list. Times travel as epoch seconds (read) and RFC 3339 UTC text
// (written), so the session's time zone never matters; an amount travels as its decimal text.
namespace record {

// One cell in the form its select expression gives it.
namespace cell {
// "extract(epoch from col)" text to an instant; exact to the microsecond.
timeutil::Time EpochToTime(std::string_view text);
std::optional<timeutil::Time> OptTime(const pg::Rows& r, int row, int col);
timeutil::Time TimeAt(const pg::Rows& r, int row, int col);
std::string TimeParam(timeutil::Time t);
std::optional<std::string> OptTimeParam(const std::optional<timeutil::Time>& t);
// An amount column (numeric with two places), read from its text exactly. A value with more
// places is rounded half away from zero to the cent; NULL and NaN, which nothing here writes,
// read as 0.
money::Money MoneyAt(const pg::Rows& r, int row, int col);
// A text list read through array_to_json; NULL reads as none.
std::optional<std::vector<std::string>> TextList(const pg::Rows& r, int row, int col);
// A text list written as a JSON array (converted in SQL); an empty or absent list is NULL.
std::optional<std::string> TextListParam(const std::optional<std::vector<std::string>>& list);
// A jsonb column's object, or an empty object for NULL or anything else.
boost::json::object JsonObject(const pg::Rows& r, int row, int col);
// A jsonb column's array, or an empty array for NULL or anything else.
boost::json::array JsonArray(const pg::Rows& r, int row, int col);
}  // namespace cell

// Reads the members of T found in a JSON document (a jsonb column): texts, times as RFC 3339
// text, amounts as numbers; anything else, or a member of the wrong JSON kind, stays default.
template <Described T>
T FromDocument(const boost::json::object& o);

namespace detail {

std::string Qualified(std::string_view alias, std::string_view column);
std::string_view TextOf(const boost::json::value* v);
std::optional<timeutil::Time> TimeOf(const boost::json::value* v);
money::Money AmountOf(const boost::json::value* v);
int64_t IntOf(const boost::json::value* v);

template <class T>
struct IsTextList : std::false_type {};
template <>
struct IsTextList<std::optional<std::vector<std::string>>> : std::true_type {};

// The select expression of one member, in the form ReadCell reads.
template <class V, unsigned Flags>
std::string SelectExpr(const std::string& col) {
  if constexpr (std::is_same_v<V, timeutil::Time> ||
                std::is_same_v<V, std::optional<timeutil::Time>>)
    return "extract(epoch from " + col + ")";
  else if constexpr (IsTextList<V>::value)
    return "array_to_json(" + col + ")::text";
  else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, double>)
    return "coalesce(" + col + ", 0)";
  else if constexpr (std::is_same_v<V, bool>)
    return "coalesce(" + col + ", false)";
  else  // texts, ids, amounts and documents as the database writes them; NULL reads as empty.
    // Left bare, so the output column keeps the column's name and type: an ORDER BY of that
    // name then sorts by the value, not by its text.
    return col;
}

template <class V, unsigned Flags>
void ReadCell(const pg::Rows& r, int row, int col, V& out) {
  if constexpr (std::is_same_v<V, std::string>)
    out = r.Text(row, col);
  else if constexpr (std::is_same_v<V, std::optional<std::string>>)
    out = r.OptText(row, col);
  else if constexpr (TextEnum<V>)
    out.value = r.Text(row, col);
  else if constexpr (ClosedEnum<V>)
    out = FromWord<V>(r.Text(row, col)).value_or(V{});  // the column's CHECK holds the words
  else if constexpr (std::is_same_v<V, int64_t>)
    out = r.Int(row, col);
  else if constexpr (std::is_same_v<V, double>)
    out = r.Double(row, col);
  else if constexpr (std::is_same_v<V, bool>)
    out = r.Bool(row, col);
  else if constexpr (std::is_same_v<V, money::Money>)
    out = cell::MoneyAt(r, row, col);
  else if constexpr (std::is_same_v<V, timeutil::Time>)
    out = cell::TimeAt(r, row, col);
  else if constexpr (std::is_same_v<V, std::optional<timeutil::Time>>)
    out = cell::OptTime(r, row, col);
  else if constexpr (IsTextList<V>::value)
    out = cell::TextList(r, row, col);
  else if constexpr (Described<V>)
    out = FromDocument<V>(cell::JsonObject(r, row, col));
  else if constexpr (IsRecordList<V>::value) {
    out.clear();
    for (const auto& item : cell::JsonArray(r, row, col)) {
      if (item.is_object())
        out.push_back(FromDocument<typename V::value_type>(item.get_object()));
    }
  } else if constexpr (IsOptionalRecord<V>::value) {
    if (r.IsNull(row, col))
      out.reset();
    else
      out = FromDocument<typename V::value_type>(cell::JsonObject(r, row, col));
  } else
    static_assert(sizeof(V) == 0, "no column form for this member type");
}

// The placeholder of one member's parameter $n, cast to what the column needs.
template <class V, unsigned Flags>
std::string Placeholder(std::string_view name, int n) {
  std::string p = "$" + std::to_string(n);
  if (name == "id")  // an id left empty is made by the database
    return "coalesce(" + p + "::uuid, gen_random_uuid())";
  if constexpr (std::is_same_v<V, timeutil::Time> ||
                std::is_same_v<V, std::optional<timeutil::Time>>)
    return p + "::timestamptz";
  else if constexpr (IsTextList<V>::value)
    return "CASE WHEN " + p +
           "::json IS NULL THEN NULL ELSE ARRAY(SELECT json_array_elements_text(" + p +
           "::json)) END";
  else if constexpr ((Flags & kRawJSON) != 0 || Described<V> || IsOptionalRecord<V>::value ||
                     IsRecordList<V>::value)
    return p + "::jsonb";
  else
    return p;
}

template <class V, unsigned Flags>
std::optional<std::string> Param(std::string_view name, const V& v) {
  if constexpr (std::is_same_v<V, std::string>) {
    if ((name == "id" || (Flags & kRawJSON) != 0) && v.empty())
      return std::nullopt;
    return v;
  } else if constexpr (TextEnum<V>)
    return v.value;
  else if constexpr (ClosedEnum<V>)
    return std::string(WordOf(v));
  else if constexpr (std::is_same_v<V, timeutil::Time>)
    return cell::TimeParam(v);
  else if constexpr (std::is_same_v<V, std::optional<timeutil::Time>>)
    return cell::OptTimeParam(v);
  else if constexpr (IsTextList<V>::value)
    return cell::TextListParam(v);
  else if constexpr (Described<V> || IsRecordList<V>::value)
    return ToJSON(v);
  else if constexpr (IsOptionalRecord<V>::value) {
    if (!v)
      return std::nullopt;
    return ToJSON(*v);
  } else
    return pg::detail::ToParam(v);
}

template <class V>
void AssignFromDocument(const boost::json::value* v, V& out) {
  if (v == nullptr)
    return;
  if constexpr (std::is_same_v<V, std::string>)
    out = TextOf(v);
  else if constexpr (std::is_same_v<V, timeutil::Time>)
    out = TimeOf(v).value_or(timeutil::Time{});
  else if constexpr (std::is_same_v<V, std::optional<timeutil::Time>>)
    out = TimeOf(v);
  else if constexpr (std::is_same_v<V, money::Money>)
    out = AmountOf(v);
  else if constexpr (std::is_same_v<V, int64_t>)
    out = IntOf(v);
}

}  // namespace detail

template <Described T>
T FromDocument(const boost::json::object& o) {
  T v{};
  ForEachMember<T>([&](auto d) {
    using D = decltype(d);
    detail::AssignFromDocument(o.if_contains(D::name), v.*D::pointer);
  });
  return v;
}

// Calls f(descriptor, flags) for each stored member of T.
template <Described T, class F>
void ForEachColumn(F&& f) {
  ForEachMember<T>([&](auto d) {
    using D = decltype(d);
    constexpr unsigned kFlags = OptionsOf<T>(D::name).flags;
    if constexpr ((kFlags & kNotStored) == 0)
      f(d, std::integral_constant<unsigned, kFlags>{});
  });
}

// How many columns SelectList<T> gives.
template <Described T>
int ColumnCount() {
  int n = 0;
  ForEachColumn<T>([&](auto, auto) { ++n; });
  return n;
}

// "id::text, extract(epoch from created_at), …"; alias, when given, qualifies each column.
template <Described T>
std::string SelectList(std::string_view alias = {}) {
  std::string out;
  ForEachColumn<T>([&](auto d, auto flags) {
    using D = decltype(d);
    if (!out.empty())
      out += ", ";
    out += detail::SelectExpr<MemberType<T, D>, flags()>(detail::Qualified(alias, D::name));
  });
  return out;
}

// The record in row `row` of a result selected with SelectList<T>, its columns starting at
// `first`.
template <Described T>
T ReadRow(const pg::Rows& r, int row, int first = 0) {
  T v{};
  int col = first;
  ForEachColumn<T>([&](auto d, auto flags) {
    using D = decltype(d);
    detail::ReadCell<MemberType<T, D>, flags()>(r, row, col++, v.*D::pointer);
  });
  return v;
}

// "(id, store_id, …)" of an INSERT.
template <Described T>
std::string InsertColumns() {
  std::string out;
  ForEachColumn<T>([&](auto d, auto) {
    using D = decltype(d);
    out += (out.empty() ? "(" : ", ") + std::string(D::name);
  });
  return out + ")";
}

// "(coalesce($1::uuid, gen_random_uuid()), $2, …)": one row of an INSERT whose parameters
// start at $first.
template <Described T>
std::string InsertRow(int first = 1) {
  std::string out;
  int n = first;
  ForEachColumn<T>([&](auto d, auto flags) {
    using D = decltype(d);
    out +=
        (out.empty() ? "(" : ", ") + detail::Placeholder<MemberType<T, D>, flags()>(D::name, n++);
  });
  return out + ")";
}

// The parameters of InsertRow, appended to params.
template <Described T>
void AppendParams(const T& v, pg::Params& params) {
  ForEachColumn<T>([&](auto d, auto flags) {
    using D = decltype(d);
    params.push_back(detail::Param<MemberType<T, D>, flags()>(D::name, v.*D::pointer));
  });
}

template <Described T>
pg::Params Params(const T& v) {
  pg::Params params;
  AppendParams(v, params);
  return params;
}

// "SELECT coalesce(id, gen_random_uuid()), store_id, … FROM json_populate_recordset(NULL::table,
// $n::json)": the rows of an INSERT taken from one JSON parameter (RowsJSON), so a statement of any
// number of rows has one parameter and never meets the protocol's limit on their count. The
// database converts each member to its column's type, as it does a parameter.
template <Described T>
std::string SelectRowsFrom(std::string_view table, int n = 1) {
  std::string out;
  ForEachColumn<T>([&](auto d, auto) {
    using D = decltype(d);
    const std::string column(D::name);
    out += (out.empty() ? "SELECT " : ", ") +
           (column == "id" ? "coalesce(id, gen_random_uuid())" : column);
  });
  return out + "\n      FROM json_populate_recordset(NULL::" + std::string(table) + ", $" +
         std::to_string(n) + "::json)";
}

// The parameter of SelectRowsFrom: an array of one object per record, each member the text its
// single-row parameter would be (a JSON document or list as itself), null where that is NULL.
template <Described T>
std::string RowsJSON(const std::vector<T>& records) {
  boost::json::array rows;
  rows.reserve(records.size());
  for (const auto& v : records) {
    boost::json::object row;
    ForEachColumn<T>([&](auto d, auto flags) {
      using D = decltype(d);
      using V = MemberType<T, D>;
      auto param = detail::Param<V, flags()>(D::name, v.*D::pointer);
      if (!param)
        row[D::name] = nullptr;
      else if constexpr ((flags() & kRawJSON) != 0 || detail::IsTextList<V>::value ||
                         Described<V> || IsOptionalRecord<V>::value || IsRecordList<V>::value)
        row[D::name] = boost::json::parse(*param);
      else
        row[D::name] = *param;
    });
    rows.push_back(std::move(row));
  }
  return boost::json::serialize(rows);
}

}  // namespace record
