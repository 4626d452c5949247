#pragma once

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

// Refresh tokens, by the hash of their id: a login starts a family, each refresh spends its
// token and adds the next one to the family.
class RefreshTokenRepository : public Statements {
 public:
  explicit RefreshTokenRepository(std::shared_ptr<pg::Executor> exec)
      : Statements(std::move(exec)) {}

  struct Issued {
    std::string token_hash, user_id, family_id;
    domain::Time expires_at{};
  };
  Task<Result<>> Add(const Context& ctx, const Issued& token);
  // Spends the user's token when it is live (neither spent nor revoked, not expired); its
  // family, or none when it is not live.
  Task<Result<std::optional<std::string>>> Spend(const Context& ctx, const std::string& token_hash,
                                                 const std::string& user_id);
  // Revokes every live token of the family of this token when it was spent already (a spent
  // token presented again); whether it was.
  Task<Result<bool>> RevokeFamilyOfSpent(const Context& ctx, const std::string& token_hash);
  // Removes the tokens expired for more than a day; returns how many.
  Task<Result<int64_t>> Sweep(const Context& ctx);
};

}  // namespace repository
