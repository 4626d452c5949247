#pragma once

#include <string>

#include "pkg/json/writer.hpp"
#include "pkg/money/money.hpp"
#include "pkg/record/record.hpp"
#include "pkg/timeutil/timeutil.hpp"

// The JSON form of a described record: an object with a key per member, in declaration order.
// A kHidden member is never written; a kOmitEmpty member is left out while empty; an empty
// optional otherwise writes null; a time is RFC 3339 in the process's local zone; an amount is a
// number with its exact cents.
namespace record {

template <Described T>
void WriteJSON(json::Writer& w, const T& v);

// Writes any value a record member may hold: a record, a list of records, a text, an amount...
template <class V>
void Write(json::Writer& w, const V& v);

template <class V>
std::string ToJSON(const V& v) {
  json::Writer w;
  Write(w, v);
  return w.Take();
}

namespace detail {

inline void WriteValue(json::Writer& w, const std::string& v) {
  w.String(v);
}
inline void WriteValue(json::Writer& w, bool v) {
  w.Bool(v);
}
inline void WriteValue(json::Writer& w, int64_t v) {
  w.Int(v);
}
inline void WriteValue(json::Writer& w, double v) {
  w.Double(v);
}
inline void WriteValue(json::Writer& w, money::Money v) {
  w.Amount(v);
}
inline void WriteValue(json::Writer& w, timeutil::Time v) {
  w.String(timeutil::RFC3339Nano(v, false));
}
template <TextEnum E>
void WriteValue(json::Writer& w, const E& v) {
  w.String(v.value);
}
template <ClosedEnum E>
void WriteValue(json::Writer& w, E v) {
  w.String(WordOf(v));
}
template <Described T>
void WriteValue(json::Writer& w, const T& v) {
  record::WriteJSON(w, v);
}
template <class T>
void WriteValue(json::Writer& w, const std::optional<T>& v);
template <class T>
void WriteValue(json::Writer& w, const std::shared_ptr<T>& v);
template <class T>
void WriteValue(json::Writer& w, const std::vector<T>& v);

template <class T>
void WriteValue(json::Writer& w, const std::optional<T>& v) {
  if (v)
    WriteValue(w, *v);
  else
    w.Null();
}
template <class T>
void WriteValue(json::Writer& w, const std::shared_ptr<T>& v) {
  if (v)
    WriteValue(w, *v);
  else
    w.Null();
}
template <class T>
void WriteValue(json::Writer& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const auto& e : v)
    WriteValue(w, e);
  w.EndArray();
}

}  // namespace detail

template <class V>
void Write(json::Writer& w, const V& v) {
  detail::WriteValue(w, v);
}

template <Described T>
void WriteJSON(json::Writer& w, const T& v) {
  w.BeginObject();
  ForEachMember<T>([&](auto d) {
    using D = decltype(d);
    constexpr Member kOptions = OptionsOf<T>(D::name);
    const auto& value = v.*D::pointer;
    if constexpr ((kOptions.flags & kHidden) != 0) {
      return;
    } else {
      if constexpr ((kOptions.flags & kRawJSON) != 0) {
        // A document that is absent or JSON null.
        const bool none = value.empty() || value == "null";
        if ((kOptions.flags & kOmitEmpty) != 0 && none)
          return;
        w.Key(D::name).Raw(none ? std::string_view("null") : std::string_view(value));
      } else {
        if constexpr ((kOptions.flags & kOmitEmpty) != 0) {
          if (IsEmpty(value))
            return;
        }
        w.Key(D::name);
        detail::WriteValue(w, value);
      }
    }
  });
  w.EndObject();
}

}  // namespace record
