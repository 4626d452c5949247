/*
 * Stores and reads settings as text values, one row per user and key. Writing is a single upsert
 * and reading returns all of a user's rows, leaving the meaning of keys and values to the caller.
 */
#include "internal/stores/settings_repository.hpp"
#include "internal/database/rows.hpp"

namespace repository {

// One statement keyed on (user_id, key): concurrent first writes leave one row and lose nothing.
Task<Result<>> SettingsRepository::SetSetting(const Context& ctx, const Setting& s) {
  // One timestamp serves both columns, so a newly inserted row has equal created_at and
  // updated_at.
  const std::string now = rows::TimeParam(timeutil::Now());
  // An empty id is sent as null, which makes coalesce generate one. On a conflict only value and
  // updated_at change; the stored id and created_at stay.
  auto rows =
      co_await db_->Query(ctx, R"sql(
      INSERT INTO settings (id, user_id, key, value, created_at, updated_at)
      VALUES (coalesce($1::uuid, gen_random_uuid()), $2, $3, $4, $5::timestamptz, $5::timestamptz)
      ON CONFLICT (user_id, key) DO UPDATE
      SET value = EXCLUDED.value,
          updated_at = EXCLUDED.updated_at)sql",
                          pg::Args(s.id.empty() ? std::nullopt : std::optional<std::string>(s.id),
                                   s.user_id, s.key, s.value, now));
  if (!rows)
    co_return FailWrap("failed to set setting", rows.error());
  co_return Result<>{};
}

Task<Result<std::vector<Setting>>> SettingsRepository::GetSettingsByUserID(
    const Context& ctx, const std::string& user_id) {
  auto rows = co_await db_->Read(ctx, "SELECT " + rows::Columns<Setting>() + R"sql(
      FROM settings
      WHERE user_id = $1)sql",
                                 pg::Args(user_id));
  if (!rows)
    co_return FailWrap("failed to get settings", rows.error());
  // A user without settings gets an empty list, not an error. The query sets no order, so callers
  // must pick rows by key.
  std::vector<Setting> out;
  out.reserve(static_cast<size_t>(rows->Size()));
  for (int i = 0; i < rows->Size(); ++i)
    out.push_back(record::ReadRow<Setting>(*rows, i));
  co_return out;
}

}  // namespace repository
