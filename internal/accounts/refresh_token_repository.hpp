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
// token and adds the next one to the family. A family has a generation, carried by every token
// it issues; moving it on ends them all.
class RefreshTokenRepository : public Statements {
 public:
  explicit RefreshTokenRepository(std::shared_ptr<pg::Executor> exec)
      : Statements(std::move(exec)) {}

  struct Issued {
    std::string token_hash, user_id, family_id;
    domain::Time expires_at{};
  };
  // Starts the family token.family_id (generation 0) with its first token.
  Task<Result<>> Start(const Context& ctx, const Issued& token);
  // Adds a token to its family.
  Task<Result<>> Add(const Context& ctx, const Issued& token);
  struct Family {
    std::string id;
    int64_t generation = 0;
  };
  // Spends the user's token when it is live (neither spent nor revoked, not expired); its
  // family, or none when it is not live.
  Task<Result<std::optional<Family>>> Spend(const Context& ctx, const std::string& token_hash,
                                            const std::string& user_id);
  // When this token was spent already (a spent token presented again): revokes every live token
  // of its family and moves the family's generation on, which ends its access tokens too;
  // whether it was.
  Task<Result<bool>> RevokeFamilyOfSpent(const Context& ctx, const std::string& token_hash);
  // Removes the tokens expired for more than a day, and the families left without a token;
  // returns how many tokens.
  Task<Result<int64_t>> Sweep(const Context& ctx);

 private:
  // Runs sql, whose parameters are the token's hash, user, family and expiry.
  Task<Result<>> Record(const Context& ctx, std::string sql, const Issued& token);
};

}  // namespace repository
