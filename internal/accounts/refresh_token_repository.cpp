#include "internal/accounts/refresh_token_repository.hpp"
#include "internal/database/rows.hpp"

namespace repository {
namespace {

// The condition under which the family `f` of the user $1 is a session: a refresh token can
// still renew it. A new password, a deactivation or a deletion moved the account's token
// generation on and ended it, though its last token stands unspent.
constexpr std::string_view kLive = R"sql(
        AND f.account_generation = (
          SELECT u.token_generation
          FROM users AS u
          WHERE u.id = $1)
        AND EXISTS (
          SELECT 1
          FROM refresh_tokens AS r
          WHERE r.family_id = f.id
            AND r.spent_at IS NULL
            AND r.revoked_at IS NULL
            AND r.expires_at > now()))sql";

// The statement that ends the families `chosen` selects (their ids, as `id`): revokes their
// live refresh tokens and moves their generation on, which ends their access tokens; it answers
// how many families it ended.
std::string EndFamilies(std::string_view chosen) {
  return std::string(R"sql(
      WITH chosen AS ()sql") +
         std::string(chosen) + R"sql(
      ),
      revoked AS (
        UPDATE refresh_tokens
        SET revoked_at = now()
        WHERE family_id IN (SELECT id FROM chosen)
          AND revoked_at IS NULL
      ),
      moved AS (
        UPDATE token_families
        SET generation = generation + 1,
            moved_at = now()
        WHERE id IN (SELECT id FROM chosen)
      )
      SELECT count(*)
      FROM chosen)sql";
}

pg::Params IssuedArgs(const RefreshTokenRepository::Issued& token) {
  return pg::Args(token.token_hash, token.user_id, token.family_id,
                  rows::TimeParam(token.expires_at), token.store_id, token.client.address,
                  token.client.user_agent);
}

}  // namespace

Task<Result<>> RefreshTokenRepository::Start(const Context& ctx, const Issued& token,
                                             int64_t account_generation) {
  pg::Params args = IssuedArgs(token);
  args.push_back(pg::Args(account_generation).front());
  // One statement: a family never stands without its first token.
  auto rows = co_await db_->Query(ctx, R"sql(
      WITH family AS (
        INSERT INTO token_families (id, user_id, store_id, client_address, user_agent,
                                    account_generation)
        VALUES ($3, $2, $5, $6, $7, $8)
      )
      INSERT INTO refresh_tokens (token_hash, user_id, family_id, expires_at)
      VALUES ($1, $2, $3, $4::timestamptz))sql",
                                  args);
  if (!rows)
    co_return FailWrap("failed to record refresh token", rows.error());
  co_return Result<>{};
}

Task<Result<>> RefreshTokenRepository::Add(const Context& ctx, const Issued& token) {
  auto rows = co_await db_->Query(ctx, R"sql(
      WITH family AS (
        UPDATE token_families
        SET last_used_at = now(),
            store_id = $5,
            client_address = $6,
            user_agent = $7
        WHERE id = $3
          AND user_id = $2
      )
      INSERT INTO refresh_tokens (token_hash, user_id, family_id, expires_at)
      VALUES ($1, $2, $3, $4::timestamptz))sql",
                                  IssuedArgs(token));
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
      RETURNING r.family_id, f.generation, f.store_id)sql",
                                  pg::Args(token_hash, user_id));
  if (!rows)
    co_return FailWrap("failed to spend refresh token", rows.error());
  if (rows->Size() == 0)
    co_return std::optional<Family>{};
  Family family{.id = std::string(rows->Text(0, 0)), .generation = rows->Int(0, 1), .store_id = {}};
  if (!rows->IsNull(0, 2))
    family.store_id = std::string(rows->Text(0, 2));
  co_return std::optional<Family>(std::move(family));
}

Task<Result<bool>> RefreshTokenRepository::RevokeFamilyOfSpent(const Context& ctx,
                                                               const std::string& token_hash) {
  auto rows = co_await db_->Query(ctx, EndFamilies(R"sql(
        SELECT family_id AS id
        FROM refresh_tokens
        WHERE token_hash = $1
          AND spent_at IS NOT NULL)sql"),
                                  pg::Args(token_hash));
  if (!rows)
    co_return FailWrap("failed to revoke refresh tokens", rows.error());
  co_return rows->Int(0, 0) > 0;
}

Task<Result<std::vector<domain::Session>>> RefreshTokenRepository::Sessions(
    const Context& ctx, const std::string& user_id) {
  auto rows = co_await db_->Read(ctx,
                                 "SELECT " + rows::Columns<domain::Session>() + R"sql(
      FROM token_families AS f
      WHERE f.user_id = $1)sql" + std::string(kLive) +
                                     R"sql(
      ORDER BY f.last_used_at DESC,
               f.id
      LIMIT $2)sql",
                                 pg::Args(user_id, kSessionsListed));
  if (!rows)
    co_return FailWrap("failed to list sessions", rows.error());
  co_return rows::ReadAll<domain::Session>(*rows);
}

Task<Result<bool>> RefreshTokenRepository::EndSession(const Context& ctx,
                                                      const std::string& user_id,
                                                      const std::string& family_id) {
  auto rows = co_await db_->Query(ctx, EndFamilies(R"sql(
        SELECT f.id
        FROM token_families AS f
        WHERE f.user_id = $1
          AND f.id = $2)sql" + std::string(kLive)),
                                  pg::Args(user_id, family_id));
  if (!rows)
    co_return FailWrap("failed to end session", rows.error());
  co_return rows->Int(0, 0) > 0;
}

Task<Result<bool>> RefreshTokenRepository::LockSession(const Context& ctx,
                                                       const std::string& user_id,
                                                       const std::string& family_id) {
  auto rows = co_await db_->Query(ctx,
                                  R"sql(
      SELECT 1
      FROM token_families AS f
      WHERE f.user_id = $1
        AND f.id = $2)sql" + std::string(kLive) +
                                      R"sql(
      FOR UPDATE OF f)sql",
                                  pg::Args(user_id, family_id));
  if (!rows)
    co_return FailWrap("failed to lock session", rows.error());
  co_return rows->Size() > 0;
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
