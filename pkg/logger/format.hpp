#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/errors/error.hpp"

namespace logger {
namespace detail {

// printf takes C strings: texts and errors are handed over as their characters.
inline const char* PrintfArg(const std::string& s) { return s.c_str(); }
inline const char* PrintfArg(const errors::Error& e) { return e.Text().c_str(); }
inline const char* PrintfArg(const char* s) { return s; }
template <class T>
  requires std::is_arithmetic_v<T>
T PrintfArg(T v) {
  return v;
}

}  // namespace detail

// printf-style formatting into a std::string; %s accepts std::string and errors::Error too.
template <class... Args>
std::string Sprintf(const char* format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return format;
  } else {
    char small[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::snprintf(small, sizeof small, format, detail::PrintfArg(args)...);
    if (n < 0) return format;
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n), '\0');
    std::snprintf(out.data(), out.size() + 1, format, detail::PrintfArg(args)...);
#pragma GCC diagnostic pop
    return out;
  }
}

}  // namespace logger
