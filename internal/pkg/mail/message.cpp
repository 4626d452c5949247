/*
 * Builds mail messages with GMime and reads envelopes back out of their text. Render checks both
 * addresses, sets the headers, nests the text, HTML and attachments, encodes everything to 7-bit
 * and ends the lines with CRLF; EnvelopeOf parses such text and collects its addresses under the
 * same ValidAddress rule. PlainName uses no GMime: it filters a name word by word. GMime must be
 * initialised before use, so the public functions that need it call Init first, and its objects
 * are held in Ref, which gives back one reference at the end of the scope.
 */
#include "internal/pkg/mail/message.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "pkg/json/binder.hpp"

namespace mail {
namespace {

// call_once makes threads that arrive together wait until g_mime_init has finished, so none goes
// on with a half-ready library.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Drops one reference instead of destroying the object, so a part already added to a message lives
// on through the message's own reference.
struct Unref {
  void operator()(void* object) const { g_object_unref(object); }
};
// Owns exactly one reference. Wrap only what the caller has to release: a borrowed pointer, such
// as the one from internet_address_list_get_address, would be released once too often.
template <class T>
using Ref = std::unique_ptr<T, Unref>;

// Strings allocated by GLib have to go back through g_free, not delete.
struct GFree {
  void operator()(void* p) const { g_free(p); }
};

// Header text on one line: every control character (CR and LF among them) becomes a space, so no
// value can end its header and start another.
std::string OneLine(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (const char ch : v) {
    // Plain char may be signed; UTF-8 bytes from 0x80 up would then be negative, pass for less
    // than 0x20 and be turned into spaces.
    const auto c = static_cast<unsigned char>(ch);
    out += (c < 0x20 || c == 0x7F) ? ' ' : ch;
  }
  return out;
}

// Every line ended by CRLF, as SMTP wants it (a bare LF is refused by careful relays). The text
// is all 7-bit by then: every part was encoded to fit.
std::string WithCrlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    // A CR is added only where none stands already: "a\nb\r\nc" becomes "a\r\nb\r\nc".
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
      out += '\r';
    out += text[i];
  }
  return out;
}

// Null rather than "" tells GMime there is no display name. The pointer borrows from s, so s must
// outlive the call it is passed to.
const char* OrNull(const std::string& s) {
  return s.empty() ? nullptr : s.c_str();
}

// A text part holding the UTF-8 bytes as they are (GMime's own text setter may convert them to
// another charset).
Ref<GMimeObject> TextPart(const char* subtype, const std::string& text) {
  Ref<GMimePart> part(g_mime_part_new_with_type("text", subtype));
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), "charset", "utf-8");
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  // DEFAULT marks the bytes as not yet encoded, which leaves the choice of transfer encoding to
  // the encode step in Render.
  Ref<GMimeDataWrapper> content(
      g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part.get(), content.get());
  // Hands the single reference on under the base type; the count does not change.
  return Ref<GMimeObject>(GMIME_OBJECT(part.release()));
}

Ref<GMimeObject> AttachmentPart(const Attachment& a) {
  // "application/pdf" has its slash at 11 and splits into "application" and "pdf"; a type without
  // a slash becomes application/octet-stream.
  const size_t slash = a.content_type.find('/');
  const std::string type =
      slash == std::string::npos ? "application" : a.content_type.substr(0, slash);
  const std::string subtype =
      slash == std::string::npos ? "octet-stream" : a.content_type.substr(slash + 1);
  Ref<GMimePart> part(g_mime_part_new_with_type(type.c_str(), subtype.c_str()));
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(a.data.data(), a.data.size()));
  Ref<GMimeDataWrapper> content(
      g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part.get(), content.get());
  // Fixed to base64 whatever the data, so line feeds inside a binary file are not touched when
  // WithCrlf rewrites the finished text.
  g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
  g_mime_object_set_disposition(GMIME_OBJECT(part.get()), "attachment");
  g_mime_part_set_filename(part.get(), OneLine(a.filename).c_str());
  return Ref<GMimeObject>(GMIME_OBJECT(part.release()));
}

// The one mailbox of an address text ("a@b.c" or "Name <a@b.c>"): its display name and address.
Result<std::pair<std::string, std::string>> ParseMailbox(const std::string& text) {
  Ref<InternetAddressList> list(internet_address_list_parse(nullptr, OneLine(text).c_str()));
  if (!list || internet_address_list_length(list.get()) != 1)
    return Fail("not one address");
  InternetAddress* ia = internet_address_list_get_address(list.get(), 0);
  if (!INTERNET_ADDRESS_IS_MAILBOX(ia))
    return Fail("not one address");
  const char* name = internet_address_get_name(ia);
  const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
  // Copied, because both pointers belong to the list, which is released on return.
  return std::pair{std::string(name ? name : ""), std::string(addr ? addr : "")};
}

// Appends the list's addresses to out and calls itself for the members of a group; a null list
// counts as empty. It stops at the first invalid address and leaves the earlier ones in out, so
// out is of no use after a failure.
Result<> AddAddresses(InternetAddressList* list, std::vector<std::string>& out) {
  const int n = list ? internet_address_list_length(list) : 0;
  for (int i = 0; i < n; ++i) {
    InternetAddress* ia = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(ia)) {
      if (auto members =
              AddAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), out);
          !members)
        return members;
      continue;
    }
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
    if (addr == nullptr || !ValidAddress(addr))
      return Fail("invalid address in message");
    out.emplace_back(addr);
  }
  return Result<>{};
}

}  // namespace

bool ValidAddress(std::string_view address) {
  // The empty check has to come first, as front() on an empty view is undefined. The length is
  // counted in bytes, so non-ASCII characters use up more than one.
  return !address.empty() && address.size() <= 254 && address.front() != '"' &&
         json::IsEmailAddress(address);
}

bool AsciiAddress(std::string_view address) {
  return ValidAddress(address) &&
         std::ranges::all_of(address, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

namespace {

// Whether a word would be taken for a link or an address by a reader or a mail program.
bool LinkLike(std::string_view word) {
  // Quotes and brackets around it, and the punctuation after it, are not part of it.
  while (!word.empty() && std::string_view("\"'([{<").find(word.front()) != std::string_view::npos)
    word.remove_prefix(1);
  while (!word.empty() &&
         std::string_view("\"')]}>.,;:!?").find(word.back()) != std::string_view::npos)
    word.remove_suffix(1);
  std::string lower(word);
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("://") != std::string::npos || lower.starts_with("www.") ||
      lower.find('@') != std::string::npos || lower.starts_with("mailto:") ||
      lower.starts_with("javascript:") || lower.starts_with("data:")) {
    return true;
  }
  // A host name: labels of letters, digits and dashes (or non-ASCII, as in an international
  // name) joined by dots, the last one two letters or more; a path may follow.
  const std::string_view host =
      std::string_view(lower).substr(0, std::string_view(lower).find_first_of("/?#:"));
  // "pay-here.example/x" leaves the host "pay-here.example" with two labels, so it is a link.
  // "St." has lost its dot above and has one label, and "3.50" ends in digits; neither counts.
  size_t labels = 0;
  std::string_view last;
  // The bound includes host.size(), so an empty host is read as one empty label and answers false.
  // After the last label start is size() + 1, which ends the loop.
  for (size_t start = 0; start <= host.size();) {
    const size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty())
      return false;
    for (const char c : label) {
      const auto u = static_cast<unsigned char>(c);
      if (!std::isalnum(u) && c != '-' && u < 0x80)
        return false;
    }
    ++labels;
    last = label;
    start = dot + 1;
  }
  return labels >= 2 && last.size() >= 2 && std::ranges::all_of(last, [](char c) {
           return static_cast<unsigned char>(c) >= 0x80 ||
                  std::isalpha(static_cast<unsigned char>(c));
         });
}

}  // namespace

// Works in two passes. The first turns control characters and Unicode line separators into plain
// spaces; it must come first because the second splits at spaces only. The second keeps the words
// that are not LinkLike: "Shop\nwww.x.example Ltd" gives "Shop Ltd".
std::string PlainName(std::string_view text) {
  std::string spaced;
  spaced.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // At the end of the text 0 stands for the next byte; it fits none of the sequences below, so a
    // cut-off sequence is copied as it is.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c < 0x20 || c == 0x7F) {
      spaced += ' ';
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080-U+009F
      spaced += ' ';
      // Steps over the second byte, so the whole character gives one space and no stray byte is
      // left behind.
      ++i;
    } else if (c == 0xE2 && next == 0x80 && i + 2 < text.size() &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {  // U+2028, U+2029
      spaced += ' ';
      i += 2;
    } else {
      spaced += static_cast<char>(c);
    }
  }
  std::string out;
  for (size_t start = 0; start < spaced.size();) {
    const size_t end = std::min(spaced.find(' ', start), spaced.size());
    const std::string_view word = std::string_view(spaced).substr(start, end - start);
    // Runs of spaces yield empty words, and skipping them is what collapses the spaces and trims
    // both ends.
    if (!word.empty() && !LinkLike(word))
      out.append(out.empty() ? "" : " ").append(word);
    start = end + 1;
  }
  return out;
}

// Makes the same two checks Render makes on its sender, so a setting accepted here is not refused
// there.
bool ValidSender(std::string_view from) {
  Init();
  auto parsed = ParseMailbox(std::string(from));
  return parsed && ValidAddress(parsed->second);
}

Result<std::string> Render(const Message& m) {
  Init();
  auto from = ParseMailbox(m.from);
  if (!from || !ValidAddress(from->second))
    return Fail("invalid sender address");
  // Unlike from, this must be a bare address; the recipient's display name travels apart in
  // to_name.
  if (!ValidAddress(m.to))
    return Fail("invalid recipient address");

  Ref<GMimeMessage> message(g_mime_message_new(TRUE));
  const std::string from_name = OneLine(from->first);
  const std::string to_name = OneLine(m.to_name);
  g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_FROM, OrNull(from_name),
                             from->second.c_str());
  g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_TO, OrNull(to_name), m.to.c_str());
  g_mime_message_set_subject(message.get(), OneLine(m.subject).c_str(), "utf-8");
  GDateTime* now = g_date_time_new_now_local();
  g_mime_message_set_date(message.get(), now);
  g_date_time_unref(now);
  const std::string domain = from->second.substr(from->second.rfind('@') + 1);
  std::unique_ptr<char, GFree> id(g_mime_utils_generate_message_id(domain.c_str()));
  g_mime_message_set_message_id(message.get(), id.get());

  Ref<GMimeObject> body = TextPart("plain", m.body);
  if (!m.html.empty()) {
    Ref<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
    // Plain text goes in before the HTML: in multipart/alternative the later part is the preferred
    // one, so swapping them would make readers show the plain text.
    g_mime_multipart_add(alternative.get(), body.get());
    Ref<GMimeObject> html = TextPart("html", m.html);
    g_mime_multipart_add(alternative.get(), html.get());
    // The multipart holds its own reference to the text part, so letting go of ours here does not
    // destroy it.
    body.reset(GMIME_OBJECT(alternative.release()));
  }
  if (!m.attachments.empty()) {
    Ref<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    // The body so far, plain text alone or the alternative pair, goes in first so that it comes
    // ahead of the attachments.
    g_mime_multipart_add(mixed.get(), body.get());
    for (const Attachment& a : m.attachments) {
      Ref<GMimeObject> part = AttachmentPart(a);
      g_mime_multipart_add(mixed.get(), part.get());
    }
    body.reset(GMIME_OBJECT(mixed.release()));
  }
  g_mime_message_set_mime_part(message.get(), body.get());
  // Text parts take 7bit when they are short-lined ASCII, else quoted-printable or base64.
  g_mime_object_encode(GMIME_OBJECT(message.get()), GMIME_ENCODING_CONSTRAINT_7BIT);

  std::unique_ptr<char, GFree> text(g_mime_object_to_string(GMIME_OBJECT(message.get()), nullptr));
  if (!text)
    return Fail("failed to render message");
  return WithCrlf(text.get());
}

Result<Envelope> EnvelopeOf(std::string_view text) {
  Init();
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  Ref<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message)
    return Fail("not a message");
  Envelope env;
  std::vector<std::string> from;
  if (auto read = AddAddresses(g_mime_message_get_from(message.get()), from); !read)
    return Fail(read.error());
  // Counted after groups have been opened up, so it is the number of addresses and not of header
  // entries.
  if (from.size() != 1)
    return Fail("a message needs one sender address");
  env.from = from.front();
  // This list is newly made for the caller and so needs a Ref, while the From list above stays the
  // message's own.
  Ref<InternetAddressList> recipients(g_mime_message_get_all_recipients(message.get()));
  if (auto read = AddAddresses(recipients.get(), env.to); !read)
    return Fail(read.error());
  if (env.to.empty())
    return Fail("a message needs a recipient");
  return env;
}

}  // namespace mail
