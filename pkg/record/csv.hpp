#pragma once

#include <string>
#include <type_traits>

#include "pkg/csv/csv.hpp"
#include "pkg/record/json.hpp"
#include "pkg/timeutil/zone.hpp"

// The CSV form of a described record: one column per stored member the JSON form shows, headed
// by the member's name (members filled by other reads, kNotStored, are left out: a row is the
// record as stored). Texts are written as text fields (formula-like ones neutralised), numbers as
// in JSON, amounts with two decimals (250001.50), times in RFC 3339 (in the zone given, with its
// offset: the store's clock its merchant reads), lists and nested records as their JSON text; an
// absent value and an empty list are an empty field.
namespace record {
namespace detail {

template <class V>
void CsvValue(csv::Record& r, const V& v, const timeutil::Zone* zone) {
  if constexpr (std::is_same_v<V, std::string>) {
    r.Text(v);
  } else if constexpr (TextEnum<V>) {
    r.Text(v.value);
  } else if constexpr (ClosedEnum<V>) {
    r.Text(WordOf(v));
  } else if constexpr (std::is_same_v<V, bool>) {
    r.Plain(v ? "true" : "false");
  } else if constexpr (std::is_same_v<V, timeutil::Time>) {
    r.Plain(zone != nullptr ? timeutil::RFC3339In(v, *zone) : timeutil::RFC3339Nano(v, false));
  } else if constexpr (IsOptional<V>::value) {
    if (v)
      CsvValue(r, *v, zone);
    else
      r.Plain("");
  } else if constexpr (std::is_same_v<V, money::Money>) {
    r.Plain(v.SqlText());
  } else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, double>) {
    json::Writer w;
    Write(w, v);
    r.Plain(w.Text());
  } else if constexpr (IsVector<V>::value) {
    if (v.empty()) {
      r.Plain("");
    } else {
      json::Writer w;
      Write(w, v);
      r.Text(w.Text());
    }
  } else {
    json::Writer w;
    Write(w, v);
    r.Text(w.Text());
  }
}

}  // namespace detail

template <Described T>
void CsvHeader(std::string& out) {
  csv::Record r(out);
  ForEachMember<T>([&](auto d) {
    using D = decltype(d);
    if constexpr ((OptionsOf<T>(D::name).flags & (kHidden | kNotStored)) == 0)
      r.Plain(D::name);
  });
}

// zone: the zone times are written in; none, the process's.
template <Described T>
void CsvRow(std::string& out, const T& v, const timeutil::Zone* zone = nullptr) {
  csv::Record r(out);
  ForEachMember<T>([&](auto d) {
    using D = decltype(d);
    constexpr Member kOptions = OptionsOf<T>(D::name);
    if constexpr ((kOptions.flags & (kHidden | kNotStored)) != 0) {
      return;
    } else if constexpr ((kOptions.flags & kRawJSON) != 0) {
      const auto& text = v.*D::pointer;
      r.Text(text);
    } else {
      detail::CsvValue(r, v.*D::pointer, zone);
    }
  });
}

}  // namespace record
