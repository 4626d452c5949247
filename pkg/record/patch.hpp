#pragma once

#include <algorithm>
#include <cassert>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/record/sql.hpp"

// A targeted change of a described record: only the members a request named, so the statement
// that makes it writes only their columns, and whoever follows the change (the ledger, an audit
// trail, a webhook, a sync merge) knows what it touched.
namespace record {

template <Described T>
class Patch {
 public:
  // Names member D with its new value (again: the later value counts).
  template <class D>
  void Set(MemberType<T, D> value) {
    values_.*D::pointer = std::move(value);
    if (!Names(D::name))
      members_.push_back(D::name);
  }
  // The same by pointer to member: patch.Set(&Product::name, "Mug"). The member must be one of
  // T's described members.
  template <class V, class U>
  void Set(V T::*member, U&& value) {
    bool found = false;
    ForEachMember<T>([&](auto d) {
      using D = decltype(d);
      if constexpr (std::is_same_v<std::remove_cv_t<decltype(D::pointer)>, V T::*>) {
        if (!found && D::pointer == member) {
          Set<D>(V(std::forward<U>(value)));
          found = true;
        }
      }
    });
    assert(found && "not a described member");
  }
  [[nodiscard]] bool Names(std::string_view member) const {
    return std::ranges::find(members_, member) != members_.end();
  }
  // The members named, in the order they were named.
  [[nodiscard]] const std::vector<std::string_view>& Members() const { return members_; }
  // The record holding the named members' values (the others are defaults, never written).
  [[nodiscard]] const T& Values() const { return values_; }
  [[nodiscard]] bool Empty() const { return members_.empty(); }

 private:
  T values_{};
  std::vector<std::string_view> members_;
};

// What a targeted change did: the row before it and after it, and the members whose value
// differs between the two (in the record's order).
template <Described T>
struct Change {
  T before, after;
  std::vector<std::string_view> changed;

  [[nodiscard]] bool Changed(std::string_view member) const {
    return std::ranges::find(changed, member) != changed.end();
  }
};

namespace detail {

template <class V>
struct OptionalValue {
  using Type = void;
};
template <class V>
struct OptionalValue<std::optional<V>> {
  using Type = V;
};

}  // namespace detail

// The patch of T a request R names: every member of R that is a std::optional holding a value
// and has a namesake in T, except those in `apart` (members the caller applies another way,
// such as a stock level that moves through the ledger). A namesake of another type does not
// compile.
template <Described T, Described R>
Patch<T> PatchFrom(const R& req, std::initializer_list<std::string_view> apart = {}) {
  Patch<T> patch;
  ForEachMember<R>([&](auto rd) {
    using RD = std::remove_cvref_t<decltype(rd)>;
    using Given = MemberType<R, RD>;
    if constexpr (IsOptional<Given>::value) {
      const Given& given = req.*RD::pointer;
      if (!given || std::ranges::find(apart, std::string_view(RD::name)) != apart.end())
        return;
      ForEachMember<T>([&](auto td) {
        using TD = std::remove_cvref_t<decltype(td)>;
        if constexpr (std::string_view(TD::name) == std::string_view(RD::name)) {
          static_assert(
              std::is_same_v<typename detail::OptionalValue<Given>::Type, MemberType<T, TD>>,
              "a request member's type differs from its record member's");
          patch.template Set<TD>(*given);
        }
      });
    }
  });
  return patch;
}

// Copies the patch's members into v, as the statement writes them into the row.
template <Described T>
void Apply(const Patch<T>& patch, T& v) {
  ForEachMember<T>([&](auto d) {
    using D = decltype(d);
    if (patch.Names(D::name))
      v.*D::pointer = patch.Values().*D::pointer;
  });
}

// "name = $3,\n          price = $4": the SET list of the patch's columns, their parameters
// numbered from first and appended to params.
template <Described T>
std::string SetList(const Patch<T>& patch, int first, pg::Params& params) {
  std::string out;
  int n = first;
  ForEachColumn<T>([&](auto d, auto flags) {
    using D = decltype(d);
    if (!patch.Names(D::name))
      return;
    if (!out.empty())
      out += ",\n          ";
    out +=
        std::string(D::name) + " = " + detail::Placeholder<MemberType<T, D>, flags()>(D::name, n++);
    params.push_back(detail::Param<MemberType<T, D>, flags()>(D::name, patch.Values().*D::pointer));
  });
  return out;
}

// The stored members whose column text differs between two records of T.
template <Described T>
std::vector<std::string_view> ChangedMembers(const T& before, const T& after) {
  std::vector<std::string_view> out;
  ForEachColumn<T>([&](auto d, auto flags) {
    using D = decltype(d);
    using V = MemberType<T, D>;
    if (detail::Param<V, flags()>(D::name, before.*D::pointer) !=
        detail::Param<V, flags()>(D::name, after.*D::pointer))
      out.push_back(D::name);
  });
  return out;
}

// The statement of a patch of one row of a tenant's table, read and written in one go:
//
//   UPDATE <table> AS new_row
//   SET <the patch's columns>
//   FROM (SELECT * FROM <table> WHERE store_id = $1 AND id = $2 [AND <also>] FOR UPDATE) AS old_row
//   WHERE new_row.store_id = $1 AND new_row.id = $2
//   RETURNING <old_row's columns>, <new_row's columns>
//
// $1 is the store and $2 the row's id; the patch's parameters follow (appended to params, which
// must hold the two). `also` narrows the row further ("is_active"). Read the answer with
// ReadChange.
template <Described T>
std::string PatchStatement(std::string_view table, const Patch<T>& patch, pg::Params& params,
                           std::string_view also = {}) {
  std::string sql = "UPDATE " + std::string(table) + " AS new_row\n      SET " +
                    SetList(patch, static_cast<int>(params.size()) + 1, params) +
                    "\n      FROM (SELECT *\n            FROM " + std::string(table) +
                    "\n            WHERE store_id = $1\n              AND id = $2";
  if (!also.empty())
    sql += "\n              AND " + std::string(also);
  sql +=
      "\n            FOR UPDATE) AS old_row\n      WHERE new_row.store_id = $1\n        AND "
      "new_row.id = $2\n      RETURNING " +
      SelectList<T>("old_row") + ",\n                " + SelectList<T>("new_row");
  return sql;
}

// The change a PatchStatement returned; none when no row matched.
template <Described T>
std::optional<Change<T>> ReadChange(const pg::Rows& rows) {
  if (rows.Size() == 0)
    return std::nullopt;
  Change<T> change{ReadRow<T>(rows, 0), ReadRow<T>(rows, 0, ColumnCount<T>()), {}};
  change.changed = ChangedMembers(change.before, change.after);
  return change;
}

}  // namespace record
