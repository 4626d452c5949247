/*
 * Encodes and decodes unpadded base64url, and uses it to sign and check compact HS256 tokens.
 * Signing and checking both pass the dotted header and claims text through Hmac, which keeps one
 * keyed MAC context per thread. Verify stops at the first failure in a fixed order: segment count,
 * header, claims, alg, signature, and last the time claims, whose problems are joined into one
 * message.
 */
#include "pkg/jwt/jwt.hpp"

#include <array>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <boost/json/parse.hpp>

namespace jwt {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives the six-bit value of a character, the inverse of kAlphabet, or -1. The padding sign = and
// the standard alphabet's + and / also give -1, so Base64URLDecode refuses them.
int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '-')
    return 62;
  if (c == '_')
    return 63;
  return -1;
}

// One HMAC context per thread, kept keyed: the one-shot HMAC() looks the algorithms up by name on
// every call, which cost more than the hash of a token.
class KeyedMac {
 public:
  ~KeyedMac() {
    EVP_MAC_CTX_free(ctx_);
    OPENSSL_cleanse(key_.data(), key_.size());
  }

  // The MAC of data under key with md; empty when OpenSSL fails.
  std::string Compute(const EVP_MD* md, std::string_view key, std::string_view data) {
    if (!Keyed(md, key))
      return {};
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    size_t len = 0;
    // A null key keeps the one set in Keyed and only restarts the context for a new message, which
    // is what makes the cached context worth keeping.
    if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1 ||
        EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
            1 ||
        EVP_MAC_final(ctx_, out.data(), &len, out.size()) != 1) {
      return {};
    }
    return std::string(reinterpret_cast<const char*>(out.data()), len);
  }

 private:
  // Reuses ctx_ when digest (by pointer) and key (by content) match the last setup. After a
  // failure ctx_ is null, so the next call builds it afresh whatever md_ and key_ hold.
  bool Keyed(const EVP_MD* md, std::string_view key) {
    if (ctx_ != nullptr && md == md_ && key == key_)
      return true;
    EVP_MAC_CTX_free(ctx_);
    ctx_ = nullptr;
    // Fetched once for the process and shared by its threads; a failed fetch is remembered too and
    // not retried.
    static EVP_MAC* const kMac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (kMac == nullptr)
      return false;
    ctx_ = EVP_MAC_CTX_new(kMac);
    if (ctx_ == nullptr)
      return false;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(EVP_MD_get0_name(md)), 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                     params) != 1) {
      EVP_MAC_CTX_free(ctx_);
      ctx_ = nullptr;
      return false;
    }
    // The old key is wiped first: a shorter key would leave its tail in the buffer, and a longer
    // one may free the buffer unwiped.
    OPENSSL_cleanse(key_.data(), key_.size());
    md_ = md;
    key_.assign(key);
    return true;
  }

  EVP_MAC_CTX* ctx_ = nullptr;
  const EVP_MD* md_ = nullptr;
  std::string key_;
};

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  thread_local KeyedMac mac;
  return mac.Compute(md, key, data);
}

errors::Error Malformed(const std::string& specific, const std::string& cause = "") {
  return errors::New("token is malformed: " + specific + (cause.empty() ? "" : ": " + cause));
}

Result<boost::json::value> ParseJSON(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec)
    return Fail(ec.message());
  return v;
}

}  // namespace

std::string Base64URLEncode(std::string_view bytes) {
  std::string out;
  // The exact unpadded length, 4n/3 rounded up: 1 byte gives 2 characters, 2 give 3, 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Each byte goes through uint8_t because a signed char of 0x80 or more would extend its sign
    // over the neighbouring bits.
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One byte left over fills two characters, the second ending in four zero bits: M (77) gives 19
  // and 16, so TQ.
  if (i + 1 == bytes.size()) {
    const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    const uint32_t n =
        (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64URLDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int d = DecodeChar(text[i]);
    if (d < 0)
      return Fail("illegal base64 data at input byte " + std::to_string(i));
    // Bits already written out may run off the top of acc; at most the low 12 are still needed
    // here.
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A lone trailing character, or leftover bits that are not zero, is not canonical input.
  if (text.size() % 4 == 1)
    return Fail("illegal base64 data at input byte " + std::to_string(text.size() - 1));
  // TQ leaves 1232, whose low four bits are zero, and decodes to M; TR leaves 1233 and is refused.
  // Each byte string thus has one accepted spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Fail("illegal base64 data at input byte " + std::to_string(text.size() - 1));
  }
  return out;
}

Result<> Verify(std::string_view token, std::string_view key, const ClaimsDecoder& decode,
                std::chrono::system_clock::time_point now) {
  const size_t d1 = token.find('.');
  const size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos ||
      token.find('.', d2 + 1) != std::string_view::npos) {
    return Fail(Malformed("token contains an invalid number of segments"));
  }
  const auto header_seg = token.substr(0, d1);
  const auto claims_seg = token.substr(d1 + 1, d2 - d1 - 1);
  const auto signature_seg = token.substr(d2 + 1);

  auto header_text = Base64URLDecode(header_seg);
  if (!header_text)
    return Fail(Malformed("could not base64 decode header", header_text.error().Text()));
  auto header = ParseJSON(*header_text);
  if (!header)
    return Fail(Malformed("could not JSON decode header", header.error().Text()));
  if (!header->is_object()) {
    return Fail(
        Malformed("could not JSON decode header", "json: cannot unmarshal non-object into header"));
  }
  auto claims_text = Base64URLDecode(claims_seg);
  if (!claims_text)
    return Fail(Malformed("could not base64 decode claim", claims_text.error().Text()));
  auto claims = ParseJSON(*claims_text);
  if (!claims)
    return Fail(Malformed("could not JSON decode claim", claims.error().Text()));
  // decode runs before the signature is checked, so what it stores in the caller's record may be
  // used only when Verify succeeds.
  auto times = decode(*claims);
  if (!times)
    return Fail(Malformed("could not JSON decode claim", times.error().Text()));

  const auto* alg = header->as_object().if_contains("alg");
  if (alg == nullptr || !alg->is_string()) {
    return Fail(std::string("token is unverifiable: signing method (alg) is unspecified"));
  }
  // The header is the sender's word: the one method this service signs with is the only one it
  // checks, so a token cannot choose a weaker one ("none", another key type, another hash).
  if (alg->get_string() != "HS256")
    return Fail(std::string("token is unverifiable: signing method (alg) is not HS256"));

  auto signature = Base64URLDecode(signature_seg);
  if (!signature)
    return Fail(Malformed("could not base64 decode signature", signature.error().Text()));

  // The MAC covers the text as received, up to but without the second dot. Nothing is serialised
  // again, so member order and spacing in the JSON do not matter.
  const std::string expected = Hmac(EVP_sha256(), key, token.substr(0, d2));
  if (signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return Fail(std::string("token signature is invalid: signature is invalid"));
  }

  // Fractions of a second are dropped. With exp 100 a token passes at 99.9 and is expired at 100;
  // with nbf 100 it is refused at 99.9 and passes at 100.
  const int64_t now_secs =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::vector<std::string> problems;
  // A token without an end would be a credential for ever.
  if (const auto exp = times->exp; !exp)
    problems.emplace_back("token has no expiry (exp)");
  else if (!(now_secs < *exp))
    problems.emplace_back("token is expired");
  if (const auto nbf = times->nbf; nbf && now_secs < *nbf)
    problems.emplace_back("token is not valid yet");
  if (!problems.empty()) {
    std::string text = "token has invalid claims: " + problems[0];
    for (size_t i = 1; i < problems.size(); ++i)
      text += ", " + problems[i];
    return Fail(std::move(text));
  }
  return {};
}

// The claims are encoded as given, without parsing, so the caller must pass valid JSON. The
// base64url alphabet has no dot, so the dots can only separate segments.
std::string SignHS256(std::string_view claims_json, std::string_view key) {
  std::string signing_input =
      Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64URLEncode(claims_json);
  const std::string sig = Hmac(EVP_sha256(), key, signing_input);
  return signing_input + "." + Base64URLEncode(sig);
}

}  // namespace jwt
