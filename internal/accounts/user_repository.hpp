#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/domain/models.hpp"
#include "internal/core/ports/requests.hpp"
#include "internal/core/ports/responses.hpp"
#include "internal/database/statements.hpp"

namespace repository {

// Users: accounts, credentials and reset tokens. A change of the password, a deactivation or a
// deletion moves the user's token generation on in the same statement (a trigger of migration
// 7), which ends every token issued before it.
class UserRepository : public Statements {
 public:
  explicit UserRepository(std::shared_ptr<pg::Executor> exec) : Statements(std::move(exec)) {}

  Task<Result<>> Create(const Context& ctx, domain::User& user);
  Task<Result<std::optional<domain::User>>> GetByID(const Context& ctx, const std::string& id);
  Task<Result<std::optional<domain::User>>> GetByEmail(const Context& ctx,
                                                       const std::string& email);
  // What the token check needs of the user, with the token families moved on within the last
  // `families_within` (the life of an access token); none when there is no such user.
  Task<Result<std::optional<domain::AccountStanding>>> GetStanding(
      const Context& ctx, const std::string& id, std::chrono::seconds families_within);
  // The profile fields a user may change; an empty one keeps what is stored. False when there
  // is no such user.
  struct ProfileChange {
    std::string first_name, last_name, phone, avatar;
  };
  Task<Result<bool>> UpdateProfile(const Context& ctx, const std::string& id,
                                   const ProfileChange& change);
  // False when there is no such user.
  Task<Result<bool>> SetPasswordHash(const Context& ctx, const std::string& id,
                                     const std::string& hash);
  // Password-reset requests of the user made within the last hour, pending or not.
  Task<Result<int64_t>> RecentResets(const Context& ctx, const std::string& id);
  // A new pending reset token (its hash) of the user, beside any pending one; the user's tokens
  // spent or expired a day ago go.
  Task<Result<>> AddResetToken(const Context& ctx, const std::string& id,
                               const std::string& token_hash, domain::Time expiry);
  // Whether a reset token (its hash) is pending: known, unspent and not yet expired.
  Task<Result<bool>> ResetTokenValid(const Context& ctx, const std::string& token_hash);
  // Sets the password of the user whose pending reset token has that hash and spends it with
  // every other pending token of the user; the user's id and e-mail, or none when no such token
  // is pending.
  struct Reset {
    std::string id, email;
  };
  Task<Result<std::optional<Reset>>> ResetPassword(const Context& ctx,
                                                   const std::string& token_hash,
                                                   const std::string& hash);
  // Locks the user's row until the transaction ends; false when there is no such user.
  Task<Result<bool>> LockUser(const Context& ctx, const std::string& id);
};

}  // namespace repository
