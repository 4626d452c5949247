/*
 * Makes and checks bcrypt hashes through crypt_rn. Hash draws a fresh salt for each call, and
 * Matches recomputes a hash with the stored one as its setting and compares the two. The only
 * shared state is an atomic count of checks, as each call uses its own crypt_data.
 */
#include "pkg/password/password.hpp"

#include <crypt.h>
#include <sys/random.h>

#include <atomic>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>

namespace password {
namespace {

constexpr int kCost = 10;
constexpr size_t kMaxBytes = 72;
// A hash of cost kCost of a password no one is given.
constexpr std::string_view kNoAccountHash =
    "$2a$10$kovaltaDummySaltForNoezs0Nv6kocjgo88k89Wx.pVs2hKX6hhK";

std::atomic<uint64_t> checks{0};

}  // namespace

Result<std::string> Hash(std::string_view password) {
  // bcrypt uses no more than 72 bytes; without this, longer passwords with the same first 72 would
  // match each other.
  if (password.size() > kMaxBytes)
    return Fail(errors::InvalidArgument("password must not be longer than 72 bytes"));
  // crypt_rn takes a C string, so anything after a NUL would be ignored.
  if (password.find('\0') != std::string_view::npos)
    return Fail(errors::InvalidArgument("password must not contain a NUL character"));
  char random[16];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    return Fail(std::string("bcrypt: no random bytes for the salt"));
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", kCost, random, sizeof random, salt, sizeof salt) == nullptr) {
    return Fail(std::string("bcrypt: cannot make a salt"));
  }
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password);
  const char* hashed = crypt_rn(pw.c_str(), salt, data.get(), sizeof(crypt_data));
  if (hashed == nullptr || hashed[0] == '*')
    return Fail(std::string("bcrypt: hashing failed"));
  return std::string(hashed);
}

bool Matches(std::string_view hash, std::string_view password) {
  // Counted before the tests below, so a check refused early counts too.
  checks.fetch_add(1, std::memory_order_relaxed);
  // A bcrypt hash has 60 characters. The size test comes first and keeps hash[1] in range.
  if (hash.size() != 60 || hash.substr(0, 1) != "$" || hash[1] != '2')
    return false;
  if (password.size() > kMaxBytes || password.find('\0') != std::string_view::npos)
    return false;
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password), setting(hash);
  // Salt and cost are read from the stored hash, so hashes made with another cost still verify.
  const char* hashed = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (hashed == nullptr || hashed[0] == '*' || std::strlen(hashed) != hash.size())
    return false;
  // Takes the same time wherever the first difference lies; the length test above keeps both reads
  // in bounds.
  return CRYPTO_memcmp(hashed, hash.data(), hash.size()) == 0;
}

void MatchesNothing(std::string_view password) {
  // Its answer is of no use; only its cost is.
  (void)Matches(kNoAccountHash, password);
}

uint64_t Checks() {
  return checks.load(std::memory_order_relaxed);
}

}  // namespace password
