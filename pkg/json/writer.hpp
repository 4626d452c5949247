#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "pkg/errors/error.hpp"
#include "pkg/money/money.hpp"

namespace json {

// Appends s as a JSON string: quotes, the usual escapes, <, > and & as \u003c \u003e \u0026,
// U+2028/U+2029 escaped, and every byte of invalid UTF-8 as \ufffd.
void AppendString(std::string& out, std::string_view s);

// Appends the shortest text that reads back as v (12.5, 100, 0.1, 1e-7, 1e+21).
// Returns false, appending nothing, for NaN and infinities, which JSON cannot express.
bool AppendDouble(std::string& out, double v);

// Compact JSON writer that keeps members in the order they are written and places the commas.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  // Writes a number; NaN or infinity marks the writer as failed and writes null in its place.
  Writer& Double(double v);
  // Writes an amount as a number with its exact cents: 25.26, 25.2, 100.
  Writer& Amount(money::Money m);
  // Writes already-serialised JSON text as one value.
  Writer& Raw(std::string_view json);

  [[nodiscard]] bool Failed() const { return failed_; }
  [[nodiscard]] const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
  bool failed_ = false;
};

// Writes a parsed JSON value; object members in ascending byte order of their keys.
// Fails for a number JSON cannot express.
Result<> WriteValue(Writer& w, const boost::json::value& v);

}  // namespace json
