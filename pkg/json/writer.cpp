/*
 * Builds JSON by appending to a single string, with no tree in between. AppendString and
 * AppendDouble settle how texts and numbers are spelled, and Writer puts the commas and colons
 * around them. Writer's state is first_, one flag for each open container, and after_key_, set
 * between a key and its value. It does not check nesting: callers must pair each Begin with its
 * End and follow each Key with one value. WriteValue drives a Writer from a parsed value, calling
 * itself for nested arrays and objects.
 */
#include "pkg/json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <boost/json/value.hpp>

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t ValidUtf8Length(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  // These limits narrow the second byte only; later bytes take the full 80 to BF. They shut out
  // overlong forms, surrogates and anything above U+10FFFF: E0 80 80 fails because 80 is below A0.
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0)
      lo = 0xA0;
    if (b0 == 0xED)
      hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0)
      lo = 0x90;
    if (b0 == 0xF4)
      hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size())
    return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h)
      return 0;
  }
  return len;
}

// JSON allows '<', '>' and '&' unescaped, but they have a meaning in HTML, so AppendString escapes
// them too.
bool WrittenAsIs(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

// Each pass handles a plain run, one ASCII character that needs an escape, or one multi-byte
// sequence, and always moves i forward. Invalid input is replaced rather than refused, so the call
// cannot fail.
void AppendString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Characters written as they are go out in one run.
    size_t plain = i;
    while (plain < s.size() && WrittenAsIs(static_cast<unsigned char>(s[plain])))
      ++plain;
    if (plain > i) {
      out.append(s.substr(i, plain - i));
      i = plain;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t len = ValidUtf8Length(s, i);
    if (len == 0) {
      // One replacement for each bad byte, moving on by one, so reading picks up again at the next
      // valid character: E2 82 41 gives two replacements and then "A".
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The mask FE ignores the lowest bit and so matches both A8 and A9; A9 gives 0x2028 + 1 =
      // 0x2029. They are escaped because older JavaScript takes them as line ends inside a string
      // literal.
      AppendUnicodeEscape(out, 0x2028 + (static_cast<unsigned char>(s[i + 2]) - 0xA8));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

// Appends the shortest digits that read back as the same double. NaN and infinity have no JSON
// spelling: they return false and leave out untouched.
bool AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v))
    return false;
  char buf[64];
  const double a = std::fabs(v);
  // Zero is excluded by name, as it would otherwise count as below 1e-6. Keeping the fixed form
  // under 1e21 also bounds its length, well within buf.
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  const auto res =
      std::to_chars(buf, buf + sizeof buf, v,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (exponent) {
    // Two-digit exponents with a leading zero ("e-07") are written without it ("e-7").
    const size_t e = text.find('e');
    // For "1e-07" the tail from 'e' has 4 characters and a '0' after the sign, so "1e-" and "7"
    // are joined. "1e+21" has no zero there and "1e-100" has a longer tail; both stay as they are.
    if (e != std::string_view::npos && e + 3 < text.size() + 1 && text.size() - e == 4 &&
        text[e + 2] == '0') {
      out.append(text.substr(0, e + 2));
      out.append(text.substr(e + 3));
      return true;
    }
  }
  out.append(text);
  return true;
}

// Must run once before each key or value. After a key it writes nothing; otherwise it writes a
// comma unless the container is still empty. In {"a":1,"b":2} only the key "b" gets one. At the
// top level first_ is empty and nothing is separated.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back())
      out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

// Needs an open container, since popping an empty first_ is undefined. The parent's flag was
// already cleared when this object began, so the next sibling gets its comma.
Writer& Writer::EndObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_ += ':';
  // The key has taken the comma for the whole member, so this tells the next BeforeValue to add
  // none.
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  // The longest int64, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Double(double v) {
  BeforeValue();
  if (!AppendDouble(out_, v)) {
    // The null keeps the text well-formed, while failed_ records that a value was lost.
    failed_ = true;
    out_ += "null";
  }
  return *this;
}

Writer& Writer::Amount(money::Money m) {
  BeforeValue();
  m.AppendJSON(out_);
  return *this;
}

// The text goes in unchecked and unescaped, so it must be exactly one complete JSON value.
Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

// On failure it returns at once and leaves containers open in w, so the text written so far is not
// valid JSON and must be dropped.
Result<> WriteValue(Writer& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      w.Null();
      break;
    case boost::json::kind::bool_:
      w.Bool(v.get_bool());
      break;
    case boost::json::kind::int64:
      w.Int(v.get_int64());
      break;
    case boost::json::kind::uint64: {
      // Writer::Int takes an int64_t, which cannot hold the upper half of this range, so the
      // digits are written as raw text.
      std::string digits = std::to_string(v.get_uint64());
      w.Raw(digits);
      break;
    }
    case boost::json::kind::double_:
      // Checked before the Writer sees it, so that the caller gets an error instead of a null in
      // the output.
      if (!std::isfinite(v.get_double())) {
        return Fail("json: unsupported value: " + std::to_string(v.get_double()));
      }
      w.Double(v.get_double());
      break;
    case boost::json::kind::string:
      w.String(v.get_string());
      break;
    case boost::json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) {
        if (auto r = WriteValue(w, e); !r)
          return r;
      }
      w.EndArray();
      break;
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj)
        members.push_back(&kv);
      // Sorting by key makes the output independent of the order in which members were stored:
      // {"b":1,"a":2} is written as {"a":2,"b":1}. Only pointers move, so no value is copied and v
      // stays unchanged.
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      w.BeginObject();
      for (const auto* kv : members) {
        w.Key(kv->key());
        if (auto r = WriteValue(w, kv->value()); !r)
          return r;
      }
      w.EndObject();
      break;
    }
  }
  return {};
}

}  // namespace json
