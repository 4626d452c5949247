#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>

#include "pkg/record/words.hpp"

// A record is described once, with BOOST_DESCRIBE_STRUCT: its members' names are the JSON keys
// and the column names. Everything that handles a record as a whole (its JSON form, its select
// list, its row reader, its insert list, its request binding) walks that description, so a new
// member is one line in the struct and one name in the description.
//
// A member whose handling differs from the default is named in the record's Traits:
//
//   template <>
//   struct record::Traits<domain::User> {
//     static constexpr record::Member kMembers[] = {{"password_hash", record::kHidden}};
//   };
namespace record {

enum Flag : uint8_t {
  kHidden = 1 << 0,     // never in the JSON form (secrets, bookkeeping)
  kOmitEmpty = 1 << 1,  // left out of the JSON form while empty
  kNotStored = 1 << 2,  // no column: filled by other reads, never inserted
  kRawJSON = 1 << 3,    // text that is already a JSON document (a jsonb column)
  kUUID = 1 << 4,       // a request member that must be a UUID's text
};

struct Member {
  std::string_view name;
  unsigned flags = 0;
  // Request records: the validation rules in the usual tag form ("required,min=8,max=255";
  // "dive" validates each element of a list) and the field name failures show, when it is
  // not the member's name in PascalCase ("SKU").
  std::string_view rules = {};
  std::string_view field = {};
};

// The same members with "required" taken out of their rules: the limits of an update, where
// every member may be left out, from the table of the creation.
template <std::size_t N>
constexpr std::array<Member, N> WithoutRequired(std::array<Member, N> members) {
  constexpr std::string_view kRequired = "required";
  for (Member& m : members) {
    if (m.rules.starts_with(kRequired)) {
      m.rules.remove_prefix(kRequired.size());
      if (m.rules.starts_with(','))
        m.rules.remove_prefix(1);
    }
  }
  return members;
}

template <class T>
struct Traits {
  static constexpr std::array<Member, 0> kMembers{};
};

template <class T>
concept Described = boost::describe::has_describe_members<T>::value;

// Calls f(descriptor) for each public member of T, in declaration order; descriptor's
// D::name is the member's name and D::pointer its pointer to member.
template <class T, class F>
constexpr void ForEachMember(F&& f) {
  // A record described with a base has the base's members first.
  boost::mp11::mp_for_each<boost::describe::describe_members<
      T, boost::describe::mod_public | boost::describe::mod_inherited>>(f);
}

// Whether every member named in T's options (its Traits, or its own kMembers) is one of T's
// described members: a misspelt name would otherwise leave its member with the defaults (a
// secret shown, say), silently.
template <class T>
consteval bool OptionsNameMembers() {
  auto names_member = [](std::string_view name) {
    bool found = false;
    ForEachMember<T>([&](auto d) { found = found || std::string_view(decltype(d)::name) == name; });
    return found;
  };
  if constexpr (requires { T::kMembers; }) {
    for (const Member& m : T::kMembers) {
      if (!names_member(m.name))
        return false;
    }
  } else {
    for (const Member& m : Traits<T>::kMembers) {
      if (!names_member(m.name))
        return false;
    }
  }
  return true;
}

// The options of T's member called name; all defaults when Traits does not name it.
// A record local to one file may instead hold the list itself, as a static kMembers.
template <class T>
constexpr Member OptionsOf(std::string_view name) {
  static_assert(OptionsNameMembers<T>(), "the record's options name a member it does not have");
  if constexpr (requires { T::kMembers; }) {
    for (const Member& m : T::kMembers) {
      if (m.name == name)
        return m;
    }
  } else {
    for (const Member& m : Traits<T>::kMembers) {
      if (m.name == name)
        return m;
    }
  }
  return Member{name};
}

template <class T>
constexpr bool Has(std::string_view name, Flag flag) {
  return (OptionsOf<T>(name).flags & flag) != 0;
}

// The member type a descriptor D points to in T.
template <class T, class D>
using MemberType = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;

// A text enumeration: a distinct type holding its value's text in `value`.
template <class T>
concept TextEnum = requires(const T& v) {
  { v.value } -> std::convertible_to<const std::string&>;
}
&&!Described<T>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptionalRecord : std::false_type {};
template <Described T>
struct IsOptionalRecord<std::optional<T>> : std::true_type {};
// A list of records, stored as one JSON document (an array of objects).
template <class T>
struct IsRecordList : std::false_type {};
template <Described T>
struct IsRecordList<std::vector<T>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};

// Whether a value counts as empty for kOmitEmpty.
template <class V>
bool IsEmpty(const V& v) {
  if constexpr (TextEnum<V>)
    return v.value.empty();
  else if constexpr (ClosedEnum<V>)
    return false;
  else if constexpr (IsOptional<V>::value || IsShared<V>::value)
    return !v;
  else
    return v.empty();
}

// A view of a record: each member of V copied from its namesake in R, which must exist and be of
// the same type. Answers are written from views where a row holds secrets, so a member added to
// the row stays out of every answer until it is added to the view.
template <Described V, Described R>
consteval bool IsViewOf() {
  bool all = true;
  ForEachMember<V>([&](auto vd) {
    using VD = std::remove_cvref_t<decltype(vd)>;
    bool found = false;
    ForEachMember<R>([&](auto rd) {
      using RD = std::remove_cvref_t<decltype(rd)>;
      if (std::string_view(VD::name) == std::string_view(RD::name))
        found = std::is_same_v<MemberType<V, VD>, MemberType<R, RD>>;
    });
    all = all && found;
  });
  return all;
}

template <Described V, Described R>
V ViewOf(const R& row) {
  static_assert(IsViewOf<V, R>(), "a view's member is missing from its record or of another type");
  V view{};
  ForEachMember<V>([&](auto vd) {
    using VD = std::remove_cvref_t<decltype(vd)>;
    bool found = false;
    ForEachMember<R>([&](auto rd) {
      using RD = std::remove_cvref_t<decltype(rd)>;
      if constexpr (std::is_same_v<MemberType<V, VD>, MemberType<R, RD>>) {
        if (!found && std::string_view(VD::name) == std::string_view(RD::name)) {
          view.*VD::pointer = row.*RD::pointer;
          found = true;
        }
      }
    });
  });
  return view;
}

// first_name -> FirstName: the field name validation failures show by default.
std::string PascalCase(std::string_view name);

}  // namespace record
