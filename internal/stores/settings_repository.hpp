/*
 * Declares the row type for per-user settings and the repository that upserts and lists them.
 */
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

// A per-user setting row.
struct Setting {
  std::string id, user_id, key, value;
  domain::Time created_at{}, updated_at{};
};
// The described members supply the column list and the row mapping of the read, so they must match
// the table's columns.
BOOST_DESCRIBE_STRUCT(Setting, (), (id, user_id, key, value, created_at, updated_at))

// Settings: per-user values beside the store.
class SettingsRepository : public Statements {
 public:
  explicit SettingsRepository(std::shared_ptr<pg::Executor> exec) : Statements(std::move(exec)) {}

  // The timestamps in the argument are ignored; the write takes its own.
  Task<Result<>> SetSetting(const Context& ctx, const Setting& setting);
  Task<Result<std::vector<Setting>>> GetSettingsByUserID(const Context& ctx,
                                                         const std::string& user_id);
};

}  // namespace repository
