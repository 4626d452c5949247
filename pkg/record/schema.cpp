/*
 * Builds JSON Schema fragments as Boost.JSON values for the Schemas templates to assemble. Typed
 * and Ref make the basic fragments, and ApplyRules then adds keywords in place. Nullable comes
 * last, because ApplyRules picks its keywords from a single type name and Nullable may turn that
 * name into a list.
 */
#include "pkg/record/schema.hpp"

namespace record {

boost::json::value Nullable(boost::json::value schema) {
  boost::json::object& s = schema.as_object();
  // A plain type widens in place and keeps its other keywords: "string" becomes ["string","null"].
  // A reference has no type to widen, so it goes into an anyOf.
  if (const auto* type = s.if_contains("type"); type != nullptr && type->is_string()) {
    s["type"] = boost::json::array{*type, "null"};
    return schema;
  }
  return boost::json::object{{"anyOf", boost::json::array{schema, Typed("null")}}};
}

boost::json::value Ref(std::string_view name) {
  return boost::json::object{{"$ref", "#/components/schemas/" + std::string(name)}};
}

boost::json::value Typed(std::string_view type, std::string_view format) {
  boost::json::object s{{"type", type}};
  if (!format.empty())
    s["format"] = format;
  return s;
}

void ApplyRules(boost::json::object& schema, const json::MemberRules& rules) {
  const auto* type = schema.if_contains("type");
  // This views text held inside schema, so it is read before the loop adds keys, which may move
  // that text.
  std::string_view kind;
  if (type != nullptr && type->is_string())
    kind = type->as_string();
  const bool text = kind == "string", list = kind == "array";
  // Texts count characters, lists elements, numbers their value.
  const char* at_least = text ? "minLength" : list ? "minItems" : "minimum";
  const char* at_most = text ? "maxLength" : list ? "maxItems" : "maximum";
  auto bound = [&](const char* key, double n) {
    // A whole bound is stored as an integer: 5.0 becomes 5, while 0.5 on a number stays 0.5.
    if (text || list || n == static_cast<double>(static_cast<int64_t>(n)))
      schema[key] = static_cast<int64_t>(n);
    else
      schema[key] = n;
  };
  for (const json::Rule& rule : rules.rules) {
    switch (rule.tag) {
      case json::Rule::Tag::kRequired:
        // The check keeps a minimum set by an earlier rule; a later one overwrites the 1.
        if (text && !schema.contains("minLength"))
          schema["minLength"] = 1;  // an empty text counts as missing
        break;
      case json::Rule::Tag::kEmail:
        schema["format"] = "email";
        break;
      case json::Rule::Tag::kMin:
        bound(at_least, rule.n);
        break;
      case json::Rule::Tag::kMax:
        bound(at_most, rule.n);
        break;
      case json::Rule::Tag::kLen:
        bound(at_least, rule.n);
        bound(at_most, rule.n);
        break;
      case json::Rule::Tag::kGt:
        schema["exclusiveMinimum"] = static_cast<int64_t>(rule.n);
        break;
      case json::Rule::Tag::kIso4217:
        schema["description"] = "A currency code of ISO 4217, such as \"EUR\".";
        break;
      case json::Rule::Tag::kOneLine:  // no line break, tab or other control character
        schema["pattern"] = R"(^[^\x00-\x1F\x7F\u0080-\u009F\u2028\u2029]*$)";
        break;
    }
  }
}

}  // namespace record
