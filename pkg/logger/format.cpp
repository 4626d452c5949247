/*
 * Expands a printf-like format over arguments that carry their own type. FormatArgs copies literal
 * text, parses each directive into a Directive and hands it to Render with the next argument.
 * Render takes the text from snprintf or Plain, then applies sign and padding. Mistakes in the
 * format show up as markers in the output, while surplus arguments are ignored.
 */
#include "pkg/logger/format.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "pkg/json/writer.hpp"

namespace logger {
namespace {

struct Directive {
  bool zero = false, minus = false, plus = false;
  // -1 means not given, which differs from a precision of 0.
  int width = -1, precision = -1;
  char verb = 'v';
};

std::string Plain(const FormatArg& a) {
  switch (a.kind) {
    case FormatArg::Kind::kText:
      return std::string(a.text);
    case FormatArg::Kind::kInt:
      return std::to_string(a.i);
    case FormatArg::Kind::kUint:
      return std::to_string(a.u);
    case FormatArg::Kind::kBool:
      return a.b ? "true" : "false";
    case FormatArg::Kind::kDouble: {
      std::string out;
      if (!json::AppendDouble(out, a.d))
        out = a.d != a.d ? "NaN" : (a.d > 0 ? "+Inf" : "-Inf");
      return out;
    }
  }
  return {};
}

std::string Render(const Directive& s, const FormatArg& a) {
  std::string body;
  // A signed integer under %f is converted, so 3 with %.2f gives 3.00; an unsigned one falls
  // through to its plain form.
  if (s.verb == 'f' && (a.kind == FormatArg::Kind::kDouble || a.kind == FormatArg::Kind::kInt)) {
    const double v = a.kind == FormatArg::Kind::kDouble ? a.d : static_cast<double>(a.i);
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", s.precision < 0 ? 6 : s.precision, v);
    body = buf;
  } else {
    body = Plain(a);
    if (s.verb == 's' && s.precision >= 0 && body.size() > static_cast<size_t>(s.precision)) {
      body.resize(static_cast<size_t>(s.precision));
    }
  }
  if (s.plus && (a.kind == FormatArg::Kind::kInt || a.kind == FormatArg::Kind::kDouble) &&
      !body.empty() && body[0] != '-') {
    body.insert(0, "+");
  }
  if (s.width > 0 && body.size() < static_cast<size_t>(s.width)) {
    const size_t pad = static_cast<size_t>(s.width) - body.size();
    const bool numeric = a.kind != FormatArg::Kind::kText && a.kind != FormatArg::Kind::kBool;
    if (s.minus) {
      body.append(pad, ' ');
    } else if (s.zero && numeric) {
      // Zeros go after the sign: -7 with %04d has two missing places and becomes -007, not 00-7.
      const size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
      body.insert(sign, pad, '0');
    } else {
      body.insert(0, pad, ' ');
    }
  }
  return body;
}

}  // namespace

std::string FormatArgs(std::string_view f, const std::vector<FormatArg>& args) {
  std::string out;
  out.reserve(f.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      const size_t end = std::min(f.find('%', i), f.size());
      out.append(f.substr(i, end - i));
      // The loop's ++i then lands on the next % or on the end.
      i = end - 1;
      continue;
    }
    Directive s;
    size_t j = i + 1;
    // Flags come in any order and may repeat. A leading 0 is taken here, so in %04d the width is
    // 4.
    for (; j < f.size(); ++j) {
      if (f[j] == '0') {
        s.zero = true;
      } else if (f[j] == '-') {
        s.minus = true;
      } else if (f[j] == '+') {
        s.plus = true;
      } else {
        break;
      }
    }
    auto number = [&](int& into) {
      const size_t start = j;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9')
        ++j;
      // Without digits, or when they overflow an int, the value stays as it was: -1 for width, 0
      // for a precision after a dot.
      if (j > start)
        std::from_chars(f.data() + start, f.data() + j, into);
    };
    number(s.width);
    if (j < f.size() && f[j] == '.') {
      ++j;
      s.precision = 0;
      number(s.precision);
    }
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    s.verb = f[j];
    i = j;
    if (s.verb == '%') {
      out += '%';
      continue;
    }
    // Each missing argument leaves a marker such as %!d(MISSING), and the rest of the format is
    // still expanded.
    if (next >= args.size()) {
      out += "%!";
      out += s.verb;
      out += "(MISSING)";
      continue;
    }
    out += Render(s, args[next++]);
  }
  return out;
}

}  // namespace logger
