/*
 * Turns the JSON text of a request into typed record members and checks them against rules.
 * ParseFirstValue produces a tree that the header's BindObject walks, handing each matched member
 * to the Assign function for its type; Validate then wraps each bound member in a FieldView and
 * gives it to CheckRules, with the rules ParseRules read from the member's tag text. An Assign
 * function writes its output only once the whole value is accepted, so a null or a failure leaves
 * what was there. The functions share no state, but binding must come before checking, because the
 * rules see the member and not the JSON.
 */
#include "pkg/json/binder.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <boost/json/error.hpp>
#include <boost/json/parser.hpp>

#include "pkg/json/writer.hpp"
#include "pkg/money/currency.hpp"

namespace json {
namespace {

bool IsAsciiLetter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Bytes of multi-byte UTF-8 sequences stand for characters from U+0080 on; the address rule
// treats them as letters.
bool IsLetter(unsigned char c) {
  return IsAsciiLetter(c) || c >= 0x80;
}

// The value must be a number: whatever is neither int64 nor uint64 is read as a double. TypeError
// and AssignAmount call this only once the kind is settled.
std::string FormatNumber(const boost::json::value& v) {
  if (v.is_int64())
    return std::to_string(v.get_int64());
  if (v.is_uint64())
    return std::to_string(v.get_uint64());
  std::string out;
  AppendDouble(out, v.get_double());
  return out;
}

// The dot is left out on purpose, as IsLocalPart handles it as the separator between runs of these
// characters.
bool IsLocalAtom(unsigned char c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-/=?^_`{|}~";
  return IsAsciiLetter(c) || IsDigit(c) || c >= 0x80 ||
         kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

// Accepts two forms: a quoted text, in which spaces and '@' may stand, or runs of atom characters
// joined by single dots.
bool IsLocalPart(std::string_view s) {
  if (s.empty())
    return false;
  if (s.front() == '"') {
    if (s.size() < 2 || s.back() != '"')
      return false;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '\\') {
        // The escaped character must come before the closing quote. In the four bytes "a\" the
        // backslash is at 2, and 2 + 2 reaches the size, so the last quote is itself escaped and
        // the text never closes.
        if (i + 2 >= s.size())
          return false;
        ++i;
        continue;
      }
      if (c == '"' || c < 0x20 || c == 0x7F)
        return false;
    }
    return true;
  }
  // True while the current run has at least one character. A dot that finds it false is a leading
  // or doubled one (".a", "a..b"), and a false value at the end means a trailing dot or nothing
  // after it ("a.").
  bool run_open = false;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '.') {
      if (!run_open)
        return false;
      run_open = false;
      continue;
    }
    if (!IsLocalAtom(c))
      return false;
    run_open = true;
  }
  return run_open;
}

bool IsDomain(std::string_view s) {
  // One trailing dot, the DNS root, is dropped, so "example.com." splits into the same two labels
  // as "example.com". A second one leaves an empty label and fails below.
  if (!s.empty() && s.back() == '.')
    s.remove_suffix(1);
  std::vector<std::string_view> labels;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    labels.push_back(
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  // A bare host name such as "localhost" has one label and is refused.
  if (labels.size() < 2)
    return false;
  for (const auto label : labels) {
    if (label.empty())
      return false;
    for (const char ch : label) {
      const auto c = static_cast<unsigned char>(ch);
      if (!IsLetter(c) && !IsDigit(c) && c != '-' && c != '~')
        return false;
    }
  }
  const auto last = labels.back();
  return IsLetter(static_cast<unsigned char>(last.front())) &&
         IsLetter(static_cast<unsigned char>(last.back()));
}

}  // namespace

// These words reach the client through ValidationText and are the ones ParseRules reads, so a new
// tag needs its word in both places.
const char* Rule::Name() const {
  switch (tag) {
    case Tag::kRequired:
      return "required";
    case Tag::kEmail:
      return "email";
    case Tag::kMin:
      return "min";
    case Tag::kMax:
      return "max";
    case Tag::kLen:
      return "len";
    case Tag::kGt:
      return "gt";
    case Tag::kIso4217:
      return "iso4217";
    case Tag::kOneLine:
      return "oneline";
  }
  return "";
}

const char* KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::null:
      return "null";
    // The parser keeps int64, uint64 and double apart; to the client they are all one kind.
    default:
      return "number";
  }
}

// Only a number has its value shown: 1.5 sent to an integer member "age" reads "json: cannot
// unmarshal number 1.5 into field age of type int64".
errors::Error TypeError(const boost::json::value& v, const std::string& path, const char* want) {
  std::string what = KindName(v);
  if (what == "number")
    what += " " + FormatNumber(v);
  return errors::New("json: cannot unmarshal " + what + " into field " + path + " of type " + want);
}

Result<> AssignText(const boost::json::value& v, std::string& out, const std::string& path) {
  if (v.is_null())
    return {};
  if (!v.is_string())
    return Fail(TypeError(v, path, "string"));
  // PostgreSQL text cannot hold NUL: refused here rather than cut short or failed in the database.
  if (v.get_string().find('\0') != boost::json::string::npos)
    return Fail("json: NUL character in field " + path);
  out = std::string(v.get_string());
  return {};
}

Result<> AssignInt(const boost::json::value& v, int64_t& out, const std::string& path) {
  if (v.is_null())
    return {};
  // The parser chooses the kind by spelling: 5 is an int64, while 5.0 and 5e0 are doubles and are
  // refused although they are whole.
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  // Fractions, exponents and numbers beyond 64 bits do not fit an integer member.
  return Fail(TypeError(v, path, "int64"));
}

Result<> AssignNumber(const boost::json::value& v, double& out, const std::string& path) {
  if (v.is_null())
    return {};
  if (v.is_int64()) {
    // Integers beyond 2^53 are rounded to the nearest double: 9007199254740993 is stored as
    // 9007199254740992.
    out = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    out = static_cast<double>(v.get_uint64());
  } else if (v.is_double()) {
    out = v.get_double();
  } else {
    return Fail(TypeError(v, path, "float64"));
  }
  return {};
}

Result<> AssignAmount(const boost::json::value& v, money::Money& out, const std::string& path) {
  if (v.is_null())
    return {};
  // Starts out as the out-of-range failure, which a uint64 keeps because neither conversion below
  // takes it. The parser uses that kind only for integers too large for int64, far above the
  // largest amount.
  Result<money::Money> amount = Fail(money::kErrOutOfRange);
  if (v.is_int64()) {
    amount = money::Money::FromJSONInteger(v.get_int64());
  } else if (v.is_double()) {
    amount = money::Money::FromJSONNumber(v.get_double());
  } else if (!v.is_uint64()) {
    // The wanted type keeps the name clients have always been told for a number.
    return Fail(TypeError(v, path, "float64"));
  }
  if (!amount) {
    return Fail(errors::WithCause("json: cannot unmarshal number " + FormatNumber(v) +
                                      " into field " + path + ": " + amount.error().Text(),
                                  amount.error()));
  }
  out = *amount;
  return {};
}

Result<> AssignBool(const boost::json::value& v, bool& out, const std::string& path) {
  if (v.is_null())
    return {};
  if (!v.is_bool())
    return Fail(TypeError(v, path, "bool"));
  out = v.get_bool();
  return {};
}

// Reduces each accepted form to 32 hex digits, then writes them back in lower case with hyphens,
// so the same UUID is stored as the same text however it was sent.
Result<> AssignUUID(const boost::json::value& v, std::string& out, const std::string& path) {
  if (v.is_null())
    return {};
  if (!v.is_string())
    return Fail(TypeError(v, path, "UUID"));
  std::string_view s = v.get_string();
  // Accepted forms: hyphenated, urn:uuid: prefixed, braced, or 32 bare hex digits.
  if (s.size() == 45 && EqualFold(s.substr(0, 9), "urn:uuid:"))
    s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}')
    s = s.substr(1, 36);
  std::string hex;
  if (s.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Compares both ways: a hyphen missing from one of the four positions fails, and so does a
      // hyphen anywhere else.
      if (dash != (s[i] == '-'))
        return Fail("invalid UUID format");
      if (!dash)
        hex += s[i];
    }
  } else if (s.size() == 32) {
    hex = std::string(s);
  } else {
    return Fail("invalid UUID length: " + std::to_string(v.get_string().size()));
  }
  // Both forms arrive here with exactly 32 characters (36 less 4 hyphens, or the bare 32), which
  // the substr offsets below rely on. The digits themselves have not been checked until now.
  for (char& c : hex) {
    if (!IsHex(static_cast<unsigned char>(c)))
      return Fail("invalid UUID format");
    if (c >= 'A' && c <= 'F')
      c = static_cast<char>(c - 'A' + 'a');
  }
  out = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
        hex.substr(16, 4) + "-" + hex.substr(20);
  return {};
}

// Leading whitespace is skipped by hand so that a blank body can be told from a cut one: "  "
// gives "EOF", while {"a": gives "unexpected EOF".
Result<boost::json::value> ParseFirstValue(std::string_view body) {
  size_t start = 0;
  while (start < body.size() && (body[start] == ' ' || body[start] == '\t' || body[start] == '\n' ||
                                 body[start] == '\r')) {
    ++start;
  }
  if (start == body.size())
    return Fail(std::string("EOF"));
  boost::json::parser p;
  boost::system::error_code ec;
  // write_some stops after one complete value without an error, where the parser's write would
  // refuse any further text.
  const size_t used = p.write_some(body.data() + start, body.size() - start, ec);
  if (ec == boost::json::error::incomplete)
    return Fail(std::string("unexpected EOF"));
  // The parser counts from the first byte it was given, so the skipped whitespace is added to
  // report an offset into the body.
  if (ec)
    return Fail("invalid JSON at offset " + std::to_string(start + used) + ": " + ec.message());
  return p.release();
}

// Returns the name of the first rule that fails, in the order of the tag text: an empty text under
// "required,email" reports "required", not "email". No value means that every rule passed.
std::optional<std::string> CheckRules(const FieldView& v, const Rules& rules) {
  // The size a rule compares: characters of a text, elements of a list, or the number itself.
  double size = v.number;
  // Code points rather than bytes, so "é" has size 1 although it takes two bytes.
  if (v.kind == FieldView::Kind::kText || v.kind == FieldView::Kind::kUuid)
    size = static_cast<double>(CodePoints(v.text));
  if (v.kind == FieldView::Kind::kList || v.kind == FieldView::Kind::kAbsent)
    size = static_cast<double>(v.count);
  for (const auto& r : rules) {
    // An absent member breaks no rule but required.
    if (v.kind == FieldView::Kind::kAbsent && r.tag != Rule::Tag::kRequired)
      continue;
    bool ok = true;
    switch (r.tag) {
      case Rule::Tag::kRequired:
        // Zero and false fail even when the client sent them, since the view cannot tell them from
        // a member that was never bound. A list passes even when empty, because a missing one
        // arrives as kAbsent.
        switch (v.kind) {
          case FieldView::Kind::kText:
            ok = !v.text.empty();
            break;
          case FieldView::Kind::kInt:
          case FieldView::Kind::kNumber:
            ok = v.number != 0;
            break;
          case FieldView::Kind::kBool:
            ok = v.truth;
            break;
          case FieldView::Kind::kUuid:
            ok = !v.text.empty() && v.text != "00000000-0000-0000-0000-000000000000";
            break;
          case FieldView::Kind::kList:
            ok = true;
            break;
          case FieldView::Kind::kAbsent:
            ok = false;
            break;
        }
        break;
      case Rule::Tag::kEmail:
        // An empty text fails here, having no '@', whereas iso4217 lets it pass. A member that may
        // be left out therefore has to be optional, so that its absence skips the rule.
        ok = IsEmailAddress(v.text);
        break;
      case Rule::Tag::kIso4217:
        ok = v.text.empty() || money::IsCurrencyCode(v.text);
        break;
      case Rule::Tag::kOneLine:
        ok = IsOneLine(v.text);
        break;
      // min and max include their limit and gt does not: a size of 8 passes min=8, while 0 fails
      // gt=0.
      case Rule::Tag::kMin:
        ok = size >= r.n;
        break;
      case Rule::Tag::kMax:
        ok = size <= r.n;
        break;
      case Rule::Tag::kLen:
        ok = size == r.n;
        break;
      case Rule::Tag::kGt:
        ok = size > r.n;
        break;
    }
    if (!ok)
      return std::string(r.Name());
  }
  return std::nullopt;
}

std::string ValidationText(const std::string& path, const std::string& name,
                           const std::string& rule) {
  return "Key: '" + path + "' Error:Field validation for '" + name + "' failed on the '" + rule +
         "' tag";
}

// Folding only A to Z never changes the length, so texts of different sizes can be refused at
// once. Other bytes must match exactly: "É" and "é" differ.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z')
      x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z')
      y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y)
      return false;
  }
  return true;
}

// Steps over a whole sequence when its continuation bytes are there, else over one byte. "aé" (61
// C3 A9) gives 2; the cut sequence E2 82 also gives 2, one for each byte.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes that cannot start a multi-byte sequence, such as a stray continuation byte, keep
    // length 1 and are counted alone.
    size_t len = 1;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
    }
    bool valid = i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k)
      valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    i += valid ? len : 1;
    ++n;
  }
  return n;
}

bool IsOneLine(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F)
      return false;
    // Past the end this is 0, which matches neither range below, so the last byte needs no
    // separate case.
    const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F)  // U+0080-U+009F
      return false;
    if (c == 0xE2 && next == 0x80 && i + 2 < s.size() &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9))  // U+2028, U+2029
      return false;
  }
  return true;
}

bool IsEmailAddress(std::string_view s) {
  const size_t at = s.rfind('@');
  if (at == std::string_view::npos)
    return false;
  return IsLocalPart(s.substr(0, at)) && IsDomain(s.substr(at + 1));
}

// Accepts the same forms as AssignUUID, bare and braced ones included; the normalized text is
// dropped and only the verdict kept.
bool IsUUIDText(std::string_view s) {
  std::string out;
  return static_cast<bool>(AssignUUID(boost::json::value(s), out, ""));
}

// Takes one tag per pass and keeps their order, which decides the rule CheckRules reports first.
// For "min=8,max=255" the first comma is at 5, giving the tag "min=8" with word "min" and n 8, and
// leaving "max=255". An unknown word throws; as RulesOf parses on first use, a misspelled rule
// shows up when its record is first validated, not at startup.
MemberRules ParseRules(std::string_view tags) {
  MemberRules out;
  while (!tags.empty()) {
    const size_t comma = tags.find(',');
    const std::string_view tag = tags.substr(0, comma);
    tags = comma == std::string_view::npos ? std::string_view{} : tags.substr(comma + 1);
    const size_t eq = tag.find('=');
    const std::string_view word = tag.substr(0, eq);
    // A word without '=' gets 0, so a plain "min" means min=0. Text after '=' that does not start
    // with a number makes std::stod throw.
    const double n = eq == std::string_view::npos ? 0 : std::stod(std::string(tag.substr(eq + 1)));
    if (word == "dive")
      out.dive = true;
    else if (word == "required")
      out.rules.push_back(Required());
    else if (word == "email")
      out.rules.push_back(Email());
    else if (word == "min")
      out.rules.push_back(Min(n));
    else if (word == "max")
      out.rules.push_back(Max(n));
    else if (word == "len")
      out.rules.push_back(Len(n));
    else if (word == "gt")
      out.rules.push_back(Gt(n));
    else if (word == "iso4217")
      out.rules.push_back(Iso4217());
    else if (word == "oneline")
      out.rules.push_back(OneLine());
    else
      throw std::logic_error("unknown validation rule: " + std::string(word));
  }
  return out;
}

}  // namespace json
