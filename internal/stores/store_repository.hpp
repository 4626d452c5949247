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

// Stores, and who belongs to each.
class StoreRepository : public Statements {
 public:
  explicit StoreRepository(std::shared_ptr<pg::Executor> exec) : Statements(std::move(exec)) {}

  Task<Result<>> CreateStore(const Context& ctx, domain::Store& store);
  // Inserts unless another store has the slug; false then, with nothing written.
  Task<Result<bool>> CreateStoreIfSlugFree(const Context& ctx, domain::Store& store);
  // With for_update the row stays locked until the transaction ends.
  Task<Result<std::optional<domain::Store>>> GetStoreByID(const Context& ctx, const std::string& id,
                                                          bool for_update = false);
  // The stores the user belongs to, with their role in each: the owned ones first, then as
  // they joined; at most kStoresListed.
  static constexpr size_t kStoresListed = 100;
  Task<Result<std::vector<domain::StoreMembership>>> MembershipsOf(const Context& ctx,
                                                                   const std::string& user_id);
  // Whether the user is a member of the store.
  Task<Result<bool>> IsMember(const Context& ctx, const std::string& user_id,
                              const std::string& store_id);
  Task<Result<std::optional<domain::Store>>> GetStoreByUserID(const Context& ctx,
                                                              const std::string& user_id,
                                                              bool for_update = false);
  Task<Result<>> UpdateStore(const Context& ctx, domain::Store& store);
  // Whether the database knows the zone name (exactly as it lists it in pg_timezone_names).
  Task<Result<bool>> IsKnownTimeZone(const Context& ctx, const std::string& name);
  // Sets the currency of the store; false when there is no such store.
  Task<Result<bool>> SetStoreCurrency(const Context& ctx, const std::string& store_id,
                                      const std::string& currency);
};

}  // namespace repository
