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
// it issues; moving it on ends them all. A family is a session of its account: it keeps the
// store its tokens act for and where and when it was last used.
class RefreshTokenRepository : public Statements {
 public:
  explicit RefreshTokenRepository(std::shared_ptr<pg::Executor> exec)
      : Statements(std::move(exec)) {}

  // Where a login or refresh came from, as its session shows it.
  struct Client {
    std::string address, user_agent;
  };
  struct Issued {
    std::string token_hash, user_id, family_id;
    domain::Time expires_at{};
    // The store the family's tokens act for (none: none).
    std::optional<std::string> store_id;
    Client client;
  };
  // Starts the family token.family_id (generation 0), of the account's token generation at
  // account_generation, with its first token.
  Task<Result<>> Start(const Context& ctx, const Issued& token, int64_t account_generation);
  // Adds a token to its family, which was used now, from token.client, for token.store_id.
  Task<Result<>> Add(const Context& ctx, const Issued& token);
  struct Family {
    std::string id;
    int64_t generation = 0;
    std::optional<std::string> store_id;
  };
  // Spends the user's token when it is live (neither spent nor revoked, not expired); its
  // family, or none when it is not live.
  Task<Result<std::optional<Family>>> Spend(const Context& ctx, const std::string& token_hash,
                                            const std::string& user_id);
  // When this token was spent already (a spent token presented again): revokes every live token
  // of its family and moves the family's generation on, which ends its access tokens too;
  // whether it was.
  Task<Result<bool>> RevokeFamilyOfSpent(const Context& ctx, const std::string& token_hash);

  // The user's sessions: their families that a refresh token can still renew (one neither
  // spent, revoked nor expired, issued at the account's token generation now), the most
  // recently used first, at most kSessionsListed.
  static constexpr int64_t kSessionsListed = 100;
  Task<Result<std::vector<domain::Session>>> Sessions(const Context& ctx,
                                                      const std::string& user_id);
  // Ends the user's session family_id as a reused token ends its family; false when the user
  // has no such session.
  Task<Result<bool>> EndSession(const Context& ctx, const std::string& user_id,
                                const std::string& family_id);
  // Locks the user's session family_id until the transaction ends: a session ended meanwhile
  // waits for it. False when the user has no such session.
  Task<Result<bool>> LockSession(const Context& ctx, const std::string& user_id,
                                 const std::string& family_id);

  // Removes the tokens expired for more than a day, and the families left without a token;
  // returns how many tokens.
  Task<Result<int64_t>> Sweep(const Context& ctx);
};

}  // namespace repository
