#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "pkg/errors/error.hpp"
#include "pkg/money/money.hpp"
#include "pkg/record/record.hpp"

namespace json {

// A validation rule of a request record member.
struct Rule {
  enum class Tag : uint8_t { kRequired, kEmail, kMin, kMax, kLen, kGt, kIso4217, kOneLine } tag;
  double n = 0;
  [[nodiscard]] const char* Name() const;
};
inline Rule Required() {
  return {Rule::Tag::kRequired};
}
inline Rule Email() {
  return {Rule::Tag::kEmail};
}
// A currency code of ISO 4217; an empty text passes (required is the rule for presence).
inline Rule Iso4217() {
  return {Rule::Tag::kIso4217};
}
// A text of one line: no line break, tab or other control character (C0, DEL, C1, and the
// Unicode line and paragraph separators), so it cannot start a new line of a header, a mail or a
// log.
inline Rule OneLine() {
  return {Rule::Tag::kOneLine};
}
inline Rule Min(double n) {
  return {Rule::Tag::kMin, n};
}
inline Rule Max(double n) {
  return {Rule::Tag::kMax, n};
}
inline Rule Len(double n) {
  return {Rule::Tag::kLen, n};
}
inline Rule Gt(double n) {
  return {Rule::Tag::kGt, n};
}
using Rules = std::vector<Rule>;

// What the validator sees of one member.
struct FieldView {
  enum class Kind : uint8_t { kText, kInt, kNumber, kBool, kUuid, kList, kAbsent } kind;
  explicit FieldView(Kind k, std::string_view t = {}) : kind(k), text(t) {}
  std::string_view text;
  double number = 0;
  bool truth = false;
  size_t count = 0;
};

// Stores a JSON value into a member; null keeps the member as it is.
Result<> AssignText(const boost::json::value& v, std::string& out, const std::string& path);
Result<> AssignInt(const boost::json::value& v, int64_t& out, const std::string& path);
Result<> AssignNumber(const boost::json::value& v, double& out, const std::string& path);
Result<> AssignBool(const boost::json::value& v, bool& out, const std::string& path);
// An amount read exactly (money::Money::FromJSONNumber): a third decimal place or a value of
// 10^13 or more is a binding error that names the member.
Result<> AssignAmount(const boost::json::value& v, money::Money& out, const std::string& path);
Result<> AssignUUID(const boost::json::value& v, std::string& out, const std::string& path);

// The rules of a member in their tag form: "required,email", "min=8,max=255", "gt=0";
// "dive" validates each element of a list. Read once per member.
struct MemberRules {
  Rules rules;
  bool dive = false;
};
MemberRules ParseRules(std::string_view tags);

// The JSON kind of a value as an error text names it: string, number, bool, array, object.
const char* KindName(const boost::json::value& v);
errors::Error TypeError(const boost::json::value& v, const std::string& path, const char* want);

// Parses the first JSON value of body; the text after it is not read. "EOF" for an empty body.
Result<boost::json::value> ParseFirstValue(std::string_view body);

// Binds an object (or null) onto a record: members matched by key exactly, else without regard
// to letter case; unknown members ignored; a later duplicate wins.
template <record::Described R>
Result<> BindObject(const boost::json::value& v, R& out, const std::string& path);

// Validates a bound record: for each member its first failing rule, every failing member, joined
// by newlines as "Key: '<path>' Error:Field validation for '<name>' failed on the '<rule>' tag".
template <record::Described R>
std::vector<std::string> Validate(const R& value, const std::string& prefix);
std::optional<std::string> CheckRules(const FieldView& v, const Rules& rules);
std::string ValidationText(const std::string& path, const std::string& name,
                           const std::string& rule);

// A binding or validation failure as the caller reads it: the caller's mistake, shown whole.
inline errors::Error BadRequest(const errors::Error& cause) {
  return errors::WithKind(errors::Kind::kInvalidArgument, cause.Text(), cause);
}

// Decodes a request body into R and validates it. Every failure is kInvalidArgument.
template <record::Described R>
Result<> BindJSON(std::string_view body, R& out);

// Letters are compared without case, as ASCII.
bool EqualFold(std::string_view a, std::string_view b);
// Unicode code points in a UTF-8 text (each invalid byte counts as one).
size_t CodePoints(std::string_view s);
bool IsEmailAddress(std::string_view s);
// No line break, tab or other control character (the oneline rule).
bool IsOneLine(std::string_view s);
bool IsUUIDText(std::string_view s);

// ---- template definitions ----

namespace detail {

// The path prefix of a request record's failure texts ("RegisterRequest"); records declared by
// a handler give none, their paths being the field names alone.
template <class R>
std::string_view TypeName() {
  if constexpr (requires { record::Traits<R>::kName; })
    return record::Traits<R>::kName;
  else
    return {};
}

template <class V>
struct IsRecordList : std::false_type {};
template <record::Described E>
struct IsRecordList<std::optional<std::vector<E>>> : std::true_type {};

template <class V, unsigned Flags>
Result<> Assign(const boost::json::value& v, V& out, const std::string& path) {
  if constexpr (std::is_same_v<V, std::string>) {
    if constexpr ((Flags & record::kUUID) != 0)
      return AssignUUID(v, out, path);
    else
      return AssignText(v, out, path);
  } else if constexpr (std::is_same_v<V, int64_t>)
    return AssignInt(v, out, path);
  else if constexpr (std::is_same_v<V, double>)
    return AssignNumber(v, out, path);
  else if constexpr (std::is_same_v<V, money::Money>)
    return AssignAmount(v, out, path);
  else if constexpr (std::is_same_v<V, bool>)
    return AssignBool(v, out, path);
  else if constexpr (record::ClosedEnum<V>) {
    // One of the enumeration's words, exactly; the refusal names them all.
    if (!v.is_string())
      return Fail(TypeError(v, path, "string"));
    const auto word = record::FromWord<V>(std::string_view(v.get_string()));
    if (!word)
      return Fail("json: field " + path + " must be one of " + record::WordList<V>());
    out = *word;
    return {};
  } else if constexpr (IsRecordList<V>::value) {
    using E = typename V::value_type::value_type;
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!v.is_array())
      return Fail(TypeError(v, path, "array"));
    std::vector<E> items;
    items.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) {
      E item{};
      if (auto b = BindObject(e, item, path); !b)
        return b;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  } else if constexpr (record::IsOptional<V>::value) {
    // A member that may be absent: null or a missing key leaves it empty.
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename V::value_type value{};
    if (auto a = Assign<typename V::value_type, Flags>(v, value, path); !a)
      return a;
    out = std::move(value);
    return {};
  } else {
    static_assert(sizeof(V) == 0, "no JSON binding for this member type");
  }
}

template <class V, unsigned Flags>
FieldView View(const V& v) {
  if constexpr (std::is_same_v<V, std::string>) {
    return FieldView{(Flags & record::kUUID) != 0 ? FieldView::Kind::kUuid : FieldView::Kind::kText,
                     v};
  } else if constexpr (std::is_same_v<V, int64_t>) {
    FieldView f{FieldView::Kind::kInt};
    f.number = static_cast<double>(v);
    return f;
  } else if constexpr (std::is_same_v<V, double> || std::is_same_v<V, money::Money>) {
    FieldView f{FieldView::Kind::kNumber};
    if constexpr (std::is_same_v<V, double>)
      f.number = v;
    else
      f.number = v.ToDouble();
    return f;
  } else if constexpr (std::is_same_v<V, bool>) {
    FieldView f{FieldView::Kind::kBool};
    f.truth = v;
    return f;
  } else if constexpr (record::ClosedEnum<V>) {
    return FieldView{FieldView::Kind::kText, record::WordOf(v)};
  } else if constexpr (IsRecordList<V>::value) {
    FieldView f{v ? FieldView::Kind::kList : FieldView::Kind::kAbsent};
    f.count = v ? v->size() : 0;
    return f;
  } else if constexpr (record::IsOptional<V>::value) {
    // An absent member passes every rule but required; a present one is checked as its value.
    if (!v)
      return FieldView{FieldView::Kind::kAbsent};
    return View<typename V::value_type, Flags>(*v);
  } else {
    return FieldView{FieldView::Kind::kAbsent};
  }
}

template <class R, class D>
const MemberRules& RulesOf() {
  static const MemberRules kRules = ParseRules(record::OptionsOf<R>(D::name).rules);
  return kRules;
}

template <class R, class D>
std::string FieldName() {
  constexpr record::Member kOptions = record::OptionsOf<R>(D::name);
  return kOptions.field.empty() ? record::PascalCase(D::name) : std::string(kOptions.field);
}

}  // namespace detail

template <record::Described R>
Result<> BindObject(const boost::json::value& v, R& out, const std::string& path) {
  if (v.is_null())
    return {};
  if (!v.is_object()) {
    const std::string_view type = detail::TypeName<R>();
    return Fail("json: cannot unmarshal " + std::string(KindName(v)) + " into value of type " +
                (type.empty() ? std::string("request") : std::string(type)));
  }
  for (const auto& member : v.get_object()) {
    // The member of that exact name, else the first whose name matches without regard to case.
    bool exact = false;
    record::ForEachMember<R>([&](auto d) { exact = exact || member.key() == decltype(d)::name; });
    bool done = false;
    Result<> bound;
    record::ForEachMember<R>([&](auto d) {
      using D = decltype(d);
      if (done || !(exact ? member.key() == D::name : EqualFold(D::name, member.key())))
        return;
      done = true;
      const std::string member_path = (path.empty() ? "" : path + ".") + D::name;
      bound = detail::Assign<record::MemberType<R, D>, record::OptionsOf<R>(D::name).flags>(
          member.value(), out.*D::pointer, member_path);
    });
    if (!bound)
      return bound;
  }
  return {};
}

template <record::Described R>
std::vector<std::string> Validate(const R& value, const std::string& prefix) {
  std::vector<std::string> failures;
  record::ForEachMember<R>([&](auto d) {
    using D = decltype(d);
    using V = record::MemberType<R, D>;
    const MemberRules& rules = detail::RulesOf<R, D>();
    const std::string name = detail::FieldName<R, D>();
    const std::string path = prefix.empty() ? name : prefix + "." + name;
    const auto& member = value.*D::pointer;
    if (auto tag =
            CheckRules(detail::View<V, record::OptionsOf<R>(D::name).flags>(member), rules.rules)) {
      failures.push_back(ValidationText(path, name, *tag));
      return;
    }
    if constexpr (detail::IsRecordList<V>::value) {
      if (rules.dive && member) {
        for (size_t i = 0; i < member->size(); ++i) {
          auto inner = Validate((*member)[i], path + "[" + std::to_string(i) + "]");
          failures.insert(failures.end(), inner.begin(), inner.end());
        }
      }
    }
  });
  return failures;
}

template <record::Described R>
Result<> BindJSON(std::string_view body, R& out) {
  auto parsed = ParseFirstValue(body);
  if (!parsed)
    return Fail(BadRequest(parsed.error()));
  const std::string type(detail::TypeName<R>());
  if (auto bound = BindObject(*parsed, out, type); !bound)
    return Fail(BadRequest(bound.error()));
  const auto failures = Validate(out, type);
  if (failures.empty())
    return {};
  std::string text;
  for (const auto& f : failures)
    text += (text.empty() ? "" : "\n") + f;
  return Fail(errors::InvalidArgument(std::move(text)));
}

}  // namespace json
