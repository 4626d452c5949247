/*
 * Reads and writes accounts and their password resets, and gathers what is needed to judge an
 * account's tokens. A user who is not found is an empty optional or false, not an error; errors
 * stand for failed statements. Password resets share one table: requests are counted and stored by
 * hash, a token can be checked without using it, and ResetPassword spends it. LockUser is useful
 * only inside a transaction.
 */
#include "internal/accounts/user_repository.hpp"

#include <charconv>

#include "internal/database/rows.hpp"

namespace repository {
namespace {

// The common end of GetByID and GetByEmail. Only row 0 is read, so the ordering in the query
// decides which user is returned; what heads the message of a failed query.
Result<std::optional<domain::User>> FirstUser(Result<pg::Rows> rows, const char* what) {
  if (!rows)
    return FailWrap(what, rows.error());
  if (rows->Size() == 0)
    return std::optional<domain::User>{};
  return std::optional<domain::User>(record::ReadRow<domain::User>(*rows, 0));
}

}  // namespace

// Fills in defaults on the caller's own object before the insert, so user is changed even when the
// statement fails; its id is set only on success.
Task<Result<>> UserRepository::Create(const Context& ctx, domain::User& user) {
  if (user.role.empty())
    user.role = domain::kRoleCustomer;
  // Overrides whatever the caller had set: an account cannot be created inactive through this
  // method.
  user.is_active = true;
  user.created_at = rows::OrNow(user.created_at);
  user.updated_at = rows::OrNow(user.updated_at);
  auto rows = co_await db_->Query(ctx, rows::InsertInto<domain::User>("users") + " RETURNING id",
                                  record::Params(user));
  if (!rows)
    co_return FailWrap("failed to create user", rows.error());
  // An insert of one row that did not fail returns that row, so row 0 is read without a size
  // check.
  user.id = rows->Text(0, 0);
  co_return Result<>{};
}

// Does not filter on is_active or deleted_at, so a caller that cares about either has to check the
// user it gets.
Task<Result<std::optional<domain::User>>> UserRepository::GetByID(const Context& ctx,
                                                                  const std::string& id) {
  auto rows = co_await db_->Read(ctx, "SELECT " + rows::Columns<domain::User>() + R"sql(
      FROM users
      WHERE id = $1
      ORDER BY id
      LIMIT 1)sql",
                                 pg::Args(id));
  co_return FirstUser(std::move(rows), "failed to get user");
}

// Matches without regard to case. If two accounts differ only in case, the one spelled exactly as
// asked comes first, since true sorts before false under DESC; otherwise the lowest id wins.
Task<Result<std::optional<domain::User>>> UserRepository::GetByEmail(const Context& ctx,
                                                                     const std::string& email) {
  auto rows = co_await db_->Read(ctx, "SELECT " + rows::Columns<domain::User>() + R"sql(
      FROM users
      WHERE lower(email) = lower($1)
      ORDER BY email = $1 DESC, id
      LIMIT 1)sql",
                                 pg::Args(email));
  co_return FirstUser(std::move(rows), "failed to get user by email");
}

namespace {

// Pairs "a:b" joined by commas, as string_agg writes them; neither side holds either mark.
template <class F>
void ForEachPair(std::string_view pairs, F&& f) {
  // For "a:1,b:2" the first turn has start 0 and end 3 and calls f("a", "1"). The second has start
  // 4, finds no comma, takes end 7 and calls f("b", "2"); start 8 then ends the loop. An empty
  // text makes no call.
  for (size_t start = 0; start < pairs.size();) {
    size_t end = pairs.find(',', start);
    if (end == std::string_view::npos)
      end = pairs.size();
    const std::string_view pair = pairs.substr(start, end - start);
    // A piece without a colon is skipped. f gets views into the text, so it has to copy what it
    // keeps.
    if (const size_t colon = pair.find(':'); colon != std::string_view::npos)
      f(pair.substr(0, colon), pair.substr(colon + 1));
    start = end + 1;
  }
}

}  // namespace

// One statement, so all parts come from the same snapshot. The families are read in a subquery
// because a second join would multiply rows: two stores and three families would list each store
// three times. With families_within at 900 seconds, a family moved 10 minutes ago is listed and
// one moved 20 minutes ago is not.
Task<Result<std::optional<domain::AccountStanding>>> UserRepository::GetStanding(
    const Context& ctx, const std::string& id, std::chrono::seconds families_within) {
  // The memberships as "store:role" pairs and the moved families as "family:generation" pairs:
  // neither a UUID, a role word nor a number holds ':' or ','.
  auto rows = co_await db_->Read(ctx, R"sql(
      SELECT u.token_generation,
             u.is_active IS TRUE,
             u.deleted_at IS NOT NULL,
             coalesce(string_agg(m.store_id::text || ':' || m.role, ','
                                 ORDER BY m.created_at, m.store_id), ''),
             (SELECT coalesce(string_agg(f.id::text || ':' || f.generation, ','), '')
              FROM token_families AS f
              WHERE f.user_id = u.id
                AND f.moved_at > now() - $2::bigint * interval '1 second')
      FROM users AS u
      LEFT JOIN store_members AS m
        ON m.user_id = u.id
      WHERE u.id = $1
      GROUP BY u.id)sql",
                                 pg::Args(id, static_cast<int64_t>(families_within.count())));
  if (!rows)
    co_return FailWrap("failed to get user", rows.error());
  // No row means no such user. One without stores still has a row through the LEFT JOIN:
  // string_agg skips the null pair and coalesce makes it '', which gives an empty list.
  if (rows->Size() == 0)
    co_return std::optional<domain::AccountStanding>{};
  domain::AccountStanding standing;
  standing.token_generation = rows->Int(0, 0);
  // IS TRUE in the query turns a null column into false, so an account without a value counts as
  // inactive.
  standing.is_active = rows->Bool(0, 1);
  standing.deleted = rows->Bool(0, 2);
  ForEachPair(rows->Text(0, 3), [&standing](std::string_view store, std::string_view role) {
    // A role word that ParseRole does not know drops the membership, so the user is not treated as
    // a member of that store.
    if (auto parsed = platform::ParseRole(role))
      standing.memberships.push_back({.store_id = std::string(store), .role = *parsed});
  });
  ForEachPair(rows->Text(0, 4), [&standing](std::string_view family, std::string_view generation) {
    int64_t g = 0;
    const auto [end, ec] =
        std::from_chars(generation.data(), generation.data() + generation.size(), g);
    // Both tests are needed: from_chars stops at the first character that is no digit and reports
    // success, so "12x" would pass as 12. A number too large for int64_t fails the first test.
    if (ec == std::errc() && end == generation.data() + generation.size())
      standing.moved_families.push_back({.id = std::string(family), .generation = g});
  });
  co_return std::optional<domain::AccountStanding>(std::move(standing));
}

// Each change of a user writes only its own columns, so a profile edit and a password change
// that meet never undo each other.

Task<Result<bool>> UserRepository::UpdateProfile(const Context& ctx, const std::string& id,
                                                 const ProfileChange& change) {
  // An empty value keeps the stored one.
  auto rows = co_await db_->Query(
      ctx, R"sql(
      UPDATE users
      SET first_name = COALESCE(NULLIF($2, ''), first_name),
          last_name = COALESCE(NULLIF($3, ''), last_name),
          phone = COALESCE(NULLIF($4, ''), phone),
          avatar = COALESCE(NULLIF($5, ''), avatar),
          updated_at = now()
      WHERE id = $1
      RETURNING id)sql",
      pg::Args(id, change.first_name, change.last_name, change.phone, change.avatar));
  if (!rows)
    co_return FailWrap("failed to update user", rows.error());
  // A matched row is returned even when its values stay the same, so false means only that no user
  // has this id. As empty input is ignored, this method cannot clear a field.
  co_return rows->Size() > 0;
}

// Takes the finished hash and stores it unchanged; hashing is the caller's part.
Task<Result<bool>> UserRepository::SetPasswordHash(const Context& ctx, const std::string& id,
                                                   const std::string& hash) {
  auto rows = co_await db_->Query(ctx, R"sql(
      UPDATE users
      SET password_hash = $2,
          updated_at = now()
      WHERE id = $1
      RETURNING id)sql",
                                  pg::Args(id, hash));
  if (!rows)
    co_return FailWrap("failed to update user", rows.error());
  co_return rows->Size() > 0;
}

// Counts used and unused requests alike over a sliding hour: one made at 10:05 counts until 11:05.
Task<Result<int64_t>> UserRepository::RecentResets(const Context& ctx, const std::string& id) {
  auto rows = co_await db_->Query(ctx, R"sql(
      SELECT count(*)
      FROM password_resets
      WHERE user_id = $1
        AND created_at > now() - interval '1 hour')sql",
                                  pg::Args(id));
  if (!rows)
    co_return FailWrap("failed to count reset requests", rows.error());
  co_return rows->Int(0, 0);
}

Task<Result<>> UserRepository::AddResetToken(const Context& ctx, const std::string& id,
                                             const std::string& token_hash, domain::Time expiry) {
  // Clears out this user's long expired tokens before adding one, so the table does not grow with
  // each request. Tokens still pending are kept.
  auto gone = co_await db_->Query(ctx, R"sql(
      DELETE FROM password_resets
      WHERE user_id = $1
        AND expires_at < now() - interval '1 day')sql",
                                  pg::Args(id));
  if (!gone)
    co_return FailWrap("failed to save reset token", gone.error());
  // Placeholders go by number, not position: $1 is the user id although token_hash is the first
  // column.
  auto rows = co_await db_->Query(ctx, R"sql(
      INSERT INTO password_resets (token_hash, user_id, expires_at)
      VALUES ($2, $1, $3::timestamptz))sql",
                                  pg::Args(id, token_hash, rows::TimeParam(expiry)));
  if (!rows)
    co_return FailWrap("failed to save reset token", rows.error());
  co_return Result<>{};
}

// Looks without spending, so the answer can be out of date a moment later; ResetPassword tests the
// same conditions again itself.
Task<Result<bool>> UserRepository::ResetTokenValid(const Context& ctx,
                                                   const std::string& token_hash) {
  auto rows = co_await db_->Read(ctx, R"sql(
      SELECT count(*)
      FROM password_resets
      WHERE token_hash = $1
        AND used_at IS NULL
        AND expires_at > now())sql",
                                 pg::Args(token_hash));
  if (!rows)
    co_return FailWrap("failed to check reset token", rows.error());
  co_return rows->Int(0, 0) > 0;
}

// The token's own row is left out of others because PostgreSQL does not support updating one row
// twice in a statement. others runs although nothing reads from it, as data-changing WITH parts
// do.
Task<Result<std::optional<UserRepository::Reset>>> UserRepository::ResetPassword(
    const Context& ctx, const std::string& token_hash, const std::string& hash) {
  // One statement finds the token, checks its expiry, sets the password and spends the token
  // with the user's other pending ones (a new password ends them all): two uses of one token
  // cannot both succeed.
  auto rows = co_await db_->Query(ctx, R"sql(
      WITH spent AS (
        UPDATE password_resets
        SET used_at = now()
        WHERE token_hash = $1
          AND used_at IS NULL
          AND expires_at > now()
        RETURNING user_id
      ),
      others AS (
        UPDATE password_resets p
        SET used_at = now()
        FROM spent
        WHERE p.user_id = spent.user_id
          AND p.token_hash <> $1
          AND p.used_at IS NULL
      )
      UPDATE users u
      SET password_hash = $2,
          reset_token = NULL,
          reset_token_expiry = NULL,
          updated_at = now()
      FROM spent
      WHERE u.id = spent.user_id
      RETURNING u.id, u.email)sql",
                                  pg::Args(token_hash, hash));
  if (!rows)
    co_return FailWrap("failed to update password", rows.error());
  // An unknown, used or expired token leaves spent empty, so neither the other tokens nor the user
  // were touched.
  if (rows->Size() == 0)
    co_return std::optional<Reset>{};
  co_return std::optional<Reset>(
      Reset{.id = std::string(rows->Text(0, 0)), .email = std::string(rows->Text(0, 1))});
}

// The row lock lasts until the transaction ends, and a second caller waits here meanwhile. Outside
// a transaction it would be released as soon as the statement is done. False means there was no
// row to lock.
Task<Result<bool>> UserRepository::LockUser(const Context& ctx, const std::string& id) {
  auto rows = co_await db_->Query(ctx, R"sql(
      SELECT 1
      FROM users
      WHERE id = $1
      FOR UPDATE)sql",
                                  pg::Args(id));
  if (!rows)
    co_return FailWrap("failed to get user", rows.error());
  co_return rows->Size() > 0;
}

}  // namespace repository
