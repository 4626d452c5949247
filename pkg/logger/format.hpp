#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/errors/error.hpp"

namespace logger {

// One argument of Sprintf: a text, an integer, a number or a truth value.
struct FormatArg {
  enum class Kind : uint8_t { kText, kInt, kUint, kDouble, kBool } kind;
  std::string_view text;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;

  FormatArg(const std::string& s) : kind(Kind::kText), text(s) {}
  FormatArg(std::string_view s) : kind(Kind::kText), text(s) {}
  FormatArg(const char* s) : kind(Kind::kText), text(s) {}
  FormatArg(const errors::Error& e) : kind(Kind::kText), text(e.Text()) {}
  FormatArg(bool v) : kind(Kind::kBool), b(v) {}
  FormatArg(double v) : kind(Kind::kDouble), d(v) {}
  template <class T>
  requires(std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, bool>) FormatArg(T v)
      : kind(Kind::kInt), i(v) {}
  template <class T>
  requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>) FormatArg(T v)
      : kind(Kind::kUint), u(v) {}
};

// Formats in the manner of the service's messages: %v (any value in its plain form), %s, %d,
// %f, %%, with flags, width and precision as in printf (%02d, %04d, %.2f). Type-safe: a
// mismatched verb prints the value's plain form rather than reading the wrong type.
std::string FormatArgs(std::string_view format, const std::vector<FormatArg>& args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return FormatArgs(format, std::vector<FormatArg>{FormatArg(args)...});
}

}  // namespace logger
