#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/error.hpp"

// bcrypt ($2a$, cost 10) through libxcrypt. Both calls are CPU-heavy: run them on cpu::Run.
namespace password {

// "bcrypt: password length exceeds 72 bytes" for a longer password.
Result<std::string> Hash(std::string_view password);
// True when password matches hash; false for a mismatch or a hash that is not bcrypt.
bool Matches(std::string_view hash, std::string_view password);
// A check of password against a fixed hash of the same cost, for a caller whose account does not
// exist: its answer then costs what a real check costs, and the time taken does not tell which
// addresses have accounts.
void MatchesNothing(std::string_view password);
// Hash checks run by this process (Matches and MatchesNothing) since it started.
uint64_t Checks();

}  // namespace password
