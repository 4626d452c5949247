#include "internal/accounts/refresh_token_repository.hpp"
#include "internal/database/rows.hpp"

namespace repository {

Task<Result<>> RefreshTokenRepository::Add(const Context& ctx, const Issued& token) {
  auto rows = co_await db_->Query(ctx, R"sql(
      INSERT INTO refresh_tokens (token_hash, user_id, family_id, expires_at)
      VALUES ($1, $2, $3, $4::timestamptz))sql",
                                  pg::Args(token.token_hash, token.user_id, token.family_id,
                                           rows::TimeParam(token.expires_at)));
  if (!rows)
    co_return FailWrap("failed to record refresh token", rows.error());
  co_return Result<>{};
}

// The row lock of the update makes two refreshes with one token take turns: the second finds
// it spent.
Task<Result<std::optional<std::string>>> RefreshTokenRepository::Spend(
    const Context& ctx, const std::string& token_hash, const std::string& user_id) {
  auto rows = co_await db_->Query(ctx, R"sql(
      UPDATE refresh_tokens
      SET spent_at = now()
      WHERE token_hash = $1
        AND user_id = $2
        AND spent_at IS NULL
        AND revoked_at IS NULL
        AND expires_at > now()
      RETURNING family_id)sql",
                                  pg::Args(token_hash, user_id));
  if (!rows)
    co_return FailWrap("failed to spend refresh token", rows.error());
  if (rows->Size() == 0)
    co_return std::optional<std::string>{};
  co_return std::optional<std::string>(std::string(rows->Text(0, 0)));
}

Task<Result<bool>> RefreshTokenRepository::RevokeFamilyOfSpent(const Context& ctx,
                                                               const std::string& token_hash) {
  auto rows = co_await db_->Query(ctx, R"sql(
      WITH spent AS (
        SELECT family_id
        FROM refresh_tokens
        WHERE token_hash = $1
          AND spent_at IS NOT NULL
      ),
      revoked AS (
        UPDATE refresh_tokens
        SET revoked_at = now()
        WHERE family_id IN (SELECT family_id FROM spent)
          AND revoked_at IS NULL
      )
      SELECT count(*)
      FROM spent)sql",
                                  pg::Args(token_hash));
  if (!rows)
    co_return FailWrap("failed to revoke refresh tokens", rows.error());
  co_return rows->Int(0, 0) > 0;
}

Task<Result<int64_t>> RefreshTokenRepository::Sweep(const Context& ctx) {
  auto rows = co_await db_->Query(ctx, R"sql(
      DELETE FROM refresh_tokens
      WHERE expires_at <= now() - interval '1 day')sql",
                                  pg::Params{});
  if (!rows)
    co_return FailWrap("failed to sweep refresh tokens", rows.error());
  co_return rows->Affected();
}

}  // namespace repository
