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

namespace json {

// A validation rule of a request record member.
struct Rule {
  enum class Tag { kRequired, kEmail, kMin, kMax, kLen, kGt } tag;
  double n = 0;
  const char* Name() const;
};
inline Rule Required() {
  return {Rule::Tag::kRequired};
}
inline Rule Email() {
  return {Rule::Tag::kEmail};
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
  enum class Kind { kText, kInt, kNumber, kBool, kUuid, kList, kAbsent } kind;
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

// The members of a record type R: JSON key, field name, how a JSON value is stored into it,
// how the validator sees it, and its rules. A record declares its members once:
//   static const json::Fields<R>& Schema();
template <class R>
class Fields {
 public:
  struct Field {
    std::string key;
    std::string name;
    Rules rules;
    std::function<Result<>(const boost::json::value&, R&, const std::string& path)> assign;
    std::function<FieldView(const R&)> view;
    // For lists of records validated element by element: the failures of every element.
    std::function<void(const R&, const std::string& path, std::vector<std::string>& out)> dive;
  };

  // typeName: the path prefix of failure texts ("RegisterRequest"); empty for records declared
  // by a handler, whose paths are the field names alone.
  explicit Fields(std::string type_name) : type_name_(std::move(type_name)) {}

  Fields& Text(const char* key, const char* name, std::string R::*m, Rules rules = {});
  Fields& OptText(const char* key, const char* name, std::optional<std::string> R::*m) {
    return Optional(key, name, m, &AssignText);
  }
  Fields& Int(const char* key, const char* name, int64_t R::*m, Rules rules = {});
  Fields& OptInt(const char* key, const char* name, std::optional<int64_t> R::*m) {
    return Optional(key, name, m, &AssignInt);
  }
  Fields& Number(const char* key, const char* name, double R::*m, Rules rules = {});
  Fields& OptNumber(const char* key, const char* name, std::optional<double> R::*m) {
    return Optional(key, name, m, &AssignNumber);
  }
  // An amount of money; the rules see it as a number.
  Fields& Amount(const char* key, const char* name, money::Money R::*m, Rules rules = {});
  Fields& OptAmount(const char* key, const char* name, std::optional<money::Money> R::*m) {
    return Optional(key, name, m, &AssignAmount);
  }
  Fields& Bool(const char* key, const char* name, bool R::*m, Rules rules = {});
  Fields& OptBool(const char* key, const char* name, std::optional<bool> R::*m) {
    return Optional(key, name, m, &AssignBool);
  }
  // A UUID in its text form; any other text is a binding error.
  Fields& UUID(const char* key, const char* name, std::string R::*m, Rules rules = {});
  // A list of records, each element bound by E::Schema() and, with dive, validated with the
  // path "Type.Field[i].Member".
  template <class E>
  Fields& List(const char* key, const char* name, std::optional<std::vector<E>> R::*m, Rules rules,
               bool dive);

  const std::string& TypeName() const { return type_name_; }
  const std::vector<Field>& All() const { return fields_; }

 private:
  // A member that may be absent: null or a missing key leaves it empty.
  template <class T>
  Fields& Optional(const char* key, const char* name, std::optional<T> R::*m,
                   Result<> (*assign)(const boost::json::value&, T&, const std::string&));

  std::string type_name_;
  std::vector<Field> fields_;
};

// The JSON kind of a value as an error text names it: string, number, bool, array, object.
const char* KindName(const boost::json::value& v);
errors::Error TypeError(const boost::json::value& v, const std::string& path, const char* want);

// Parses the first JSON value of body; the text after it is not read. "EOF" for an empty body.
Result<boost::json::value> ParseFirstValue(std::string_view body);

// Binds an object (or null) onto a record: members matched by key exactly, else without regard
// to letter case; unknown members ignored; a later duplicate wins.
template <class R>
Result<> BindObject(const boost::json::value& v, R& record, const std::string& path);

// Validates a bound record: for each member its first failing rule, every failing member, joined
// by newlines as "Key: '<path>' Error:Field validation for '<name>' failed on the '<rule>' tag".
template <class R>
std::vector<std::string> Validate(const R& record, const std::string& prefix);
std::optional<std::string> CheckRules(const FieldView& v, const Rules& rules);
std::string ValidationText(const std::string& path, const std::string& name,
                           const std::string& rule);

// A binding or validation failure as the caller reads it: the caller's mistake, shown whole.
inline errors::Error BadRequest(const errors::Error& cause) {
  return errors::WithKind(errors::Kind::kInvalidArgument, cause.Text(), cause);
}

// Decodes a request body into R and validates it. Every failure is kInvalidArgument.
template <class R>
Result<> BindJSON(std::string_view body, R& record) {
  auto parsed = ParseFirstValue(body);
  if (!parsed)
    return Fail(BadRequest(parsed.error()));
  const auto& schema = R::Schema();
  if (auto bound = BindObject(*parsed, record, schema.TypeName()); !bound)
    return Fail(BadRequest(bound.error()));
  const auto failures = Validate(record, schema.TypeName());
  if (failures.empty())
    return {};
  std::string text;
  for (const auto& f : failures)
    text += (text.empty() ? "" : "\n") + f;
  return Fail(errors::InvalidArgument(std::move(text)));
}

// Letters are compared without case, as ASCII.
bool EqualFold(std::string_view a, std::string_view b);
// Unicode code points in a UTF-8 text (each invalid byte counts as one).
size_t CodePoints(std::string_view s);
bool IsEmailAddress(std::string_view s);
bool IsUUIDText(std::string_view s);

// ---- template definitions ----

template <class R>
Fields<R>& Fields<R>::Text(const char* key, const char* name, std::string R::*m, Rules rules) {
  fields_.push_back({key, name, std::move(rules),
                     [m](const boost::json::value& v, R& r, const std::string& p) {
                       return AssignText(v, r.*m, p);
                     },
                     [m](const R& r) {
                       return FieldView{FieldView::Kind::kText, r.*m};
                     },
                     nullptr});
  return *this;
}

template <class R>
template <class T>
Fields<R>& Fields<R>::Optional(const char* key, const char* name, std::optional<T> R::*m,
                               Result<> (*assign)(const boost::json::value&, T&,
                                                  const std::string&)) {
  fields_.push_back(
      {key,
       name,
       {},
       [m, assign](const boost::json::value& v, R& r, const std::string& p) -> Result<> {
         if (v.is_null()) {
           (r.*m).reset();
           return {};
         }
         T value{};
         if (auto a = assign(v, value, p); !a)
           return a;
         r.*m = std::move(value);
         return {};
       },
       [](const R&) { return FieldView{FieldView::Kind::kAbsent}; },
       nullptr});
  return *this;
}

template <class R>
Fields<R>& Fields<R>::Int(const char* key, const char* name, int64_t R::*m, Rules rules) {
  fields_.push_back({key, name, std::move(rules),
                     [m](const boost::json::value& v, R& r, const std::string& p) {
                       return AssignInt(v, r.*m, p);
                     },
                     [m](const R& r) {
                       FieldView f{FieldView::Kind::kInt};
                       f.number = static_cast<double>(r.*m);
                       return f;
                     },
                     nullptr});
  return *this;
}

template <class R>
Fields<R>& Fields<R>::Number(const char* key, const char* name, double R::*m, Rules rules) {
  fields_.push_back({key, name, std::move(rules),
                     [m](const boost::json::value& v, R& r, const std::string& p) {
                       return AssignNumber(v, r.*m, p);
                     },
                     [m](const R& r) {
                       FieldView f{FieldView::Kind::kNumber};
                       f.number = r.*m;
                       return f;
                     },
                     nullptr});
  return *this;
}

template <class R>
Fields<R>& Fields<R>::Amount(const char* key, const char* name, money::Money R::*m, Rules rules) {
  fields_.push_back({key, name, std::move(rules),
                     [m](const boost::json::value& v, R& r, const std::string& p) {
                       return AssignAmount(v, r.*m, p);
                     },
                     [m](const R& r) {
                       FieldView f{FieldView::Kind::kNumber};
                       f.number = (r.*m).ToDouble();
                       return f;
                     },
                     nullptr});
  return *this;
}

template <class R>
Fields<R>& Fields<R>::Bool(const char* key, const char* name, bool R::*m, Rules rules) {
  fields_.push_back({key, name, std::move(rules),
                     [m](const boost::json::value& v, R& r, const std::string& p) {
                       return AssignBool(v, r.*m, p);
                     },
                     [m](const R& r) {
                       FieldView f{FieldView::Kind::kBool};
                       f.truth = r.*m;
                       return f;
                     },
                     nullptr});
  return *this;
}

template <class R>
Fields<R>& Fields<R>::UUID(const char* key, const char* name, std::string R::*m, Rules rules) {
  fields_.push_back({key, name, std::move(rules),
                     [m](const boost::json::value& v, R& r, const std::string& p) {
                       return AssignUUID(v, r.*m, p);
                     },
                     [m](const R& r) {
                       return FieldView{FieldView::Kind::kUuid, r.*m};
                     },
                     nullptr});
  return *this;
}

template <class R>
template <class E>
Fields<R>& Fields<R>::List(const char* key, const char* name, std::optional<std::vector<E>> R::*m,
                           Rules rules, bool dive) {
  Field f{key,
          name,
          std::move(rules),
          [m](const boost::json::value& v, R& r, const std::string& p) -> Result<> {
            if (v.is_null()) {
              (r.*m).reset();
              return {};
            }
            if (!v.is_array())
              return Fail(TypeError(v, p, "array"));
            std::vector<E> items;
            items.reserve(v.get_array().size());
            for (const auto& e : v.get_array()) {
              E item{};
              if (auto b = BindObject(e, item, p); !b)
                return b;
              items.push_back(std::move(item));
            }
            r.*m = std::move(items);
            return {};
          },
          [m](const R& r) {
            FieldView f{(r.*m) ? FieldView::Kind::kList : FieldView::Kind::kAbsent};
            f.count = (r.*m) ? (r.*m)->size() : 0;
            return f;
          },
          nullptr};
  if (dive) {
    f.dive = [m](const R& r, const std::string& path, std::vector<std::string>& out) {
      if (!(r.*m))
        return;
      for (size_t i = 0; i < (r.*m)->size(); ++i) {
        auto inner = Validate((*(r.*m))[i], path + "[" + std::to_string(i) + "]");
        out.insert(out.end(), inner.begin(), inner.end());
      }
    };
  }
  fields_.push_back(std::move(f));
  return *this;
}

template <class R>
Result<> BindObject(const boost::json::value& v, R& record, const std::string& path) {
  if (v.is_null())
    return {};
  const auto& schema = R::Schema();
  if (!v.is_object()) {
    return Fail("json: cannot unmarshal " + std::string(KindName(v)) + " into value of type " +
                (schema.TypeName().empty() ? std::string("request") : schema.TypeName()));
  }
  for (const auto& member : v.get_object()) {
    const auto& fields = schema.All();
    const typename Fields<R>::Field* match = nullptr;
    for (const auto& f : fields) {
      if (f.key == member.key()) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (EqualFold(f.key, member.key())) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr)
      continue;
    const std::string member_path = (path.empty() ? "" : path + ".") + match->key;
    if (auto r = match->assign(member.value(), record, member_path); !r)
      return r;
  }
  return {};
}

template <class R>
std::vector<std::string> Validate(const R& record, const std::string& prefix) {
  std::vector<std::string> failures;
  for (const auto& f : R::Schema().All()) {
    const std::string path = prefix.empty() ? f.name : prefix + "." + f.name;
    if (auto tag = CheckRules(f.view(record), f.rules)) {
      failures.push_back(ValidationText(path, f.name, *tag));
      continue;
    }
    if (f.dive)
      f.dive(record, path, failures);
  }
  return failures;
}

}  // namespace json
