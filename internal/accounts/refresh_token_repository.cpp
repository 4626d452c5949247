#include "internal/accounts/refresh_token_repository.hpp"
#include "internal/database/rows.hpp"

namespace repository {

Task<Result<>> RefreshTokenRepository::Start(const Context& ctx, const Issued& token) {
  // One statement: a family never stands without its first token.
  co_return co_await Record(ctx, R"sql(
      WITH family AS (
        INSERT INTO token_families (id, user_id)
        VALUES ($3, $2)
      )
      INSERT INTO refresh_tokens (token_hash, user_id, family_id, expires_at)
      VALUES ($1, $2, $3, $4::timestamptz))sql",
                            token);
}

Task<Result<>> RefreshTokenRepository::Add(const Context& ctx, const Issued& token) {
  co_return co_await Record(ctx, R"sql(
      INSERT INTO refresh_tokens (token_hash, user_id, family_id, expires_at)
      VALUES ($1, $2, $3, $4::timestamptz))sql",
                            token);
}

Task<Result<>> RefreshTokenRepository::Record(const Context& ctx, std::string sql,
                                              const Issued& token) {
  auto rows = co_await db_->Query(ctx, sql,
                                  pg::Args(token.token_hash, token.user_id, token.family_id,
                                           rows::TimeParam(token.expires_at)));
  if (!rows)
    co_return FailWrap("failed to record refresh token", rows.error());
  co_return Result<>{};
}

// The row lock of the update makes two refreshes with one token take turns: the second finds
// it spent.
Task<Result<std::optional<RefreshTokenRepository::Family>>> RefreshTokenRepository::Spend(
    const Context& ctx, const std::string& token_hash, const std::string& user_id) {
  auto rows = co_await db_->Query(ctx, R"sql(
      UPDATE refresh_tokens AS r
      SET spent_at = now()
      FROM token_families AS f
      WHERE r.token_hash = $1
        AND r.user_id = $2
        AND r.spent_at IS NULL
        AND r.revoked_at IS NULL
        AND r.expires_at > now()
        AND f.id = r.family_id
      RETURNING r.family_id, f.generation)sql",
                                  pg::Args(token_hash, user_id));
  if (!rows)
    co_return FailWrap("failed to spend refresh token", rows.error());
  if (rows->Size() == 0)
    co_return std::optional<Family>{};
  co_return std::optional<Family>(
      Family{.id = std::string(rows->Text(0, 0)), .generation = rows->Int(0, 1)});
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
      ),
      moved AS (
        UPDATE token_families
        SET generation = generation + 1,
            moved_at = now()
        WHERE id IN (SELECT family_id FROM spent)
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
  // A family is started with its first token, in one statement: one without any is done with
  // (its last token expired more than a day ago, and its access tokens long before).
  auto families = co_await db_->Query(ctx, R"sql(
      DELETE FROM token_families AS f
      WHERE NOT EXISTS (
        SELECT 1
        FROM refresh_tokens AS r
        WHERE r.family_id = f.id
      ))sql",
                                      pg::Params{});
  if (!families)
    co_return FailWrap("failed to sweep token families", families.error());
  co_return rows->Affected();
}

}  // namespace repository
