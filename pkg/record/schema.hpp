#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "pkg/json/binder.hpp"
#include "pkg/money/money.hpp"
#include "pkg/record/record.hpp"
#include "pkg/timeutil/timeutil.hpp"

// The JSON Schema (2020-12, the dialect of OpenAPI 3.1) of a record, walked from the same
// description its JSON form and its request binding walk, so the schema cannot drift from what
// the service writes and reads.
//
// Answer form: what record::ToJSON writes. Every member shown is required but a kOmitEmpty one;
// an optional writes null when empty (unless it is left out instead); a time is RFC 3339 text;
// an amount is a number of exact cents; a kRawJSON member is any JSON.
//
// Request form: what json::BindJSON takes. The members' rules become keywords: "required" puts a
// member in `required`, min/max/len bound a text's length, a number's value or a list's size,
// gt=0 is an exclusive minimum, email a format; an optional also takes null.
namespace record {

class Schemas {
 public:
  // Names T's answer form: a schema holding a T refers to #/components/schemas/<name>.
  template <Described T>
  Schemas& Name(std::string name);
  // The answer form of a V (a record, a list, an optional...): a reference when V is named.
  template <class V>
  boost::json::value Answer();
  // The request form of T, kept under its Traits kName (or given name) and referred to.
  template <Described T>
  boost::json::value Request(std::string_view name = {});
  // Every named schema built so far, by name.
  [[nodiscard]] const boost::json::object& Components() const { return components_; }

 private:
  template <Described T>
  boost::json::object AnswerObject();
  template <Described T>
  boost::json::object RequestObject();
  template <class V>
  boost::json::value RequestValue(const json::MemberRules& rules);

  std::map<std::type_index, std::string> names_;
  boost::json::object components_;
};

// A schema that also takes JSON null.
boost::json::value Nullable(boost::json::value schema);
// {"$ref":"#/components/schemas/<name>"}
boost::json::value Ref(std::string_view name);
// A schema of one JSON type ("string", "integer", ...), with a format when not empty.
boost::json::value Typed(std::string_view type, std::string_view format = {});
// A request member's rules as keywords of its schema: a text's length, a number's value, a
// list's size.
void ApplyRules(boost::json::object& schema, const json::MemberRules& rules);

// ---- template definitions ----

namespace detail {

template <class V>
struct AnswerOf;

}  // namespace detail

template <Described T>
Schemas& Schemas::Name(std::string name) {
  const auto [it, fresh] = names_.emplace(typeid(T), name);
  if (fresh) {
    // Named first, built after: a record that holds itself refers to its own name.
    components_[name] = AnswerObject<T>();
  }
  return *this;
}

template <class V>
boost::json::value Schemas::Answer() {
  using namespace std::literals;
  if constexpr (std::is_same_v<V, std::string> || TextEnum<V>) {
    return Typed("string");
  } else if constexpr (ClosedEnum<V>) {
    boost::json::array words;
    for (std::string_view word : WordsOf<V>())
      words.emplace_back(word);
    boost::json::value schema = Typed("string");
    schema.as_object()["enum"] = std::move(words);
    return schema;
  } else if constexpr (std::is_same_v<V, bool>) {
    return Typed("boolean");
  } else if constexpr (std::is_same_v<V, int64_t>) {
    return Typed("integer", "int64");
  } else if constexpr (std::is_same_v<V, double>) {
    return Typed("number");
  } else if constexpr (std::is_same_v<V, money::Money>) {
    boost::json::value s = Typed("number");
    s.as_object()["description"] = "An amount in the store's currency, exact to the cent.";
    return s;
  } else if constexpr (std::is_same_v<V, timeutil::Time>) {
    return Typed("string", "date-time");
  } else if constexpr (IsOptional<V>::value) {
    return Nullable(Answer<typename V::value_type>());
  } else if constexpr (IsShared<V>::value) {
    return Nullable(Answer<typename V::element_type>());
  } else if constexpr (IsVector<V>::value) {
    return boost::json::object{{"type", "array"}, {"items", Answer<typename V::value_type>()}};
  } else {
    static_assert(Described<V>, "a member type without a schema");
    if (const auto it = names_.find(typeid(V)); it != names_.end())
      return Ref(it->second);
    return AnswerObject<V>();
  }
}

template <Described T>
boost::json::object Schemas::AnswerObject() {
  boost::json::object properties;
  boost::json::array required;
  ForEachMember<T>([&](auto d) {
    using D = decltype(d);
    using V = MemberType<T, D>;
    constexpr Member kOptions = OptionsOf<T>(D::name);
    if constexpr ((kOptions.flags & kHidden) != 0) {
      return;
    } else {
      boost::json::value schema;
      if constexpr ((kOptions.flags & kRawJSON) != 0) {
        schema = boost::json::object{};  // any JSON document
      } else if constexpr ((kOptions.flags & kOmitEmpty) != 0 && IsOptional<V>::value) {
        schema = Answer<typename V::value_type>();  // left out, never null
      } else if constexpr ((kOptions.flags & kOmitEmpty) != 0 && IsShared<V>::value) {
        schema = Answer<typename V::element_type>();
      } else {
        schema = Answer<V>();
      }
      properties[D::name] = std::move(schema);
      if constexpr ((kOptions.flags & kOmitEmpty) == 0)
        required.emplace_back(D::name);
    }
  });
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}};
}

template <class V>
boost::json::value Schemas::RequestValue(const json::MemberRules& rules) {
  if constexpr (IsOptional<V>::value) {
    return Nullable(RequestValue<typename V::value_type>(rules));
  } else if constexpr (IsVector<V>::value) {
    using E = typename V::value_type;
    boost::json::object list{{"type", "array"}};
    ApplyRules(list, rules);
    if constexpr (Described<E>)
      list["items"] = Request<E>();
    else
      list["items"] = Answer<E>();
    return list;
  } else if constexpr (Described<V>) {
    return Request<V>();
  } else {
    boost::json::value schema = Answer<V>();
    ApplyRules(schema.as_object(), rules);
    return schema;
  }
}

template <Described T>
boost::json::object Schemas::RequestObject() {
  boost::json::object properties;
  boost::json::array required;
  ForEachMember<T>([&](auto d) {
    using D = decltype(d);
    using V = MemberType<T, D>;
    constexpr Member kOptions = OptionsOf<T>(D::name);
    const json::MemberRules rules = json::ParseRules(kOptions.rules);
    boost::json::value schema = RequestValue<V>(rules);
    if constexpr ((kOptions.flags & kUUID) != 0)
      schema.as_object()["format"] = "uuid";
    for (const json::Rule& rule : rules.rules) {
      if (rule.tag == json::Rule::Tag::kRequired)
        required.emplace_back(D::name);
    }
    properties[D::name] = std::move(schema);
  });
  boost::json::object out{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty())
    out["required"] = std::move(required);
  return out;
}

template <Described T>
boost::json::value Schemas::Request(std::string_view name) {
  std::string key(name);
  if constexpr (requires { Traits<T>::kName; }) {
    if (key.empty())
      key = std::string(Traits<T>::kName);
  }
  if (key.empty())
    return RequestObject<T>();
  if (!components_.contains(key))
    components_[key] = RequestObject<T>();
  return Ref(key);
}

}  // namespace record
