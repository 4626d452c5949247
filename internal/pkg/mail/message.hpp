#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.hpp"

namespace mail {

struct Attachment {
  std::string filename;      // shown to the reader; letters, digits, dots and dashes are safest
  std::string content_type;  // "application/pdf"
  std::string data;
};

struct Message {
  std::string from{};  // "shop@example.com" or "Shop <shop@example.com>"
  std::string to{};    // one address
  std::string subject{};
  std::string body{};     // plain text (UTF-8)
  std::string html{};     // an HTML alternative of body; none when empty
  std::string to_name{};  // the recipient's display name; none when empty
  std::vector<Attachment> attachments{};
};

// An address a message may be sent to or from: local@domain in the sign-up rule's form, no
// quoted local part, at most 254 characters.
bool ValidAddress(std::string_view address);

// A valid address of ASCII characters only: the most a message can be sent to until the relay's
// SMTPUTF8 is used.
bool AsciiAddress(std::string_view address);

// A name (a store's, a buyer's) as a message sent under the platform's own sender may show it:
// control characters and line breaks become spaces, and every word that reads as a link or an
// address ("https://…", "www.…", "pay-here.example", "a@b.example") is taken out, so no one can
// have us carry their link; spaces are then collapsed. Empty when nothing is left.
std::string PlainName(std::string_view text);

// A sender as the [mail] from setting gives it: one address, with or without a display name.
bool ValidSender(std::string_view from);

// The message as RFC 5322 text with CRLF line ends: UTF-8 throughout, a subject and display names
// that are not ASCII as RFC 2047 encoded-words, each part in the transfer encoding that suits it
// (7bit, quoted-printable or base64), the text and HTML as multipart/alternative, attachments in
// multipart/mixed, and a fresh Message-ID and Date. Line breaks in a header value become spaces:
// no value can start another header. Fails on an invalid sender or recipient address.
Result<std::string> Render(const Message& m);

// The envelope of a rendered message: the sender's address and every recipient's.
struct Envelope {
  std::string from;
  std::vector<std::string> to;
};
Result<Envelope> EnvelopeOf(std::string_view text);

}  // namespace mail
