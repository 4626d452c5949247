#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.hpp"

// bcrypt ($2a$, cost 10) through libxcrypt. Both calls are CPU-heavy: run them on cpu::Run.
namespace password {

// "bcrypt: password length exceeds 72 bytes" for a longer password.
Result<std::string> Hash(std::string_view password);
// True when password matches hash; false for a mismatch or a hash that is not bcrypt.
bool Matches(std::string_view hash, std::string_view password);

}  // namespace password
