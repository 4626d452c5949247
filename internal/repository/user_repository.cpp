/*
 * Reads and writes rows of the users table, each operation being one SQL statement sent through
 * db_. The two lookups select kUserColumns and pass their result through FirstUser to ReadUser,
 * while Create binds its values with UserParams. A failed statement comes back as an error with a
 * short context, whereas a missing row is a success that carries an empty optional or false.
 * SetResetToken and ResetPassword are two halves of one flow: the first stores a token hash with
 * its expiry, and the second finds the user by that same hash and clears both.
 */
#include "internal/repository/repository.hpp"
#include "internal/repository/rows.hpp"

namespace repository {
namespace {

// The order here is a contract with ReadUser, which picks values by position. coalesce turns NULL
// text into '' and NULL flags into false. The times arrive as epoch seconds, and
// reset_token_expiry and deleted_at keep their NULL because "none" has a meaning there.
constexpr const char* kUserColumns =
    "id, email, password_hash, coalesce(role, ''), coalesce(first_name, ''), coalesce(last_name, "
    "''), "
    "coalesce(phone, ''), coalesce(avatar, ''), coalesce(is_active, false), "
    "coalesce(is_email_verified, false), "
    "coalesce(verification_token, ''), coalesce(reset_token, ''), extract(epoch from "
    "reset_token_expiry), "
    "extract(epoch from created_at), extract(epoch from updated_at), extract(epoch from "
    "deleted_at)";

// The second index is the position in kUserColumns, counted from 0: role is 3, is_active 8,
// deleted_at 15. A column added in the middle shifts every later index, so change both together.
domain::User ReadUser(const pg::Rows& r, int i) {
  domain::User u;
  u.id = r.Text(i, 0);
  u.email = r.Text(i, 1);
  u.password_hash = r.Text(i, 2);
  u.role.value = r.Text(i, 3);
  u.first_name = r.Text(i, 4);
  u.last_name = r.Text(i, 5);
  u.phone = r.Text(i, 6);
  u.avatar = r.Text(i, 7);
  u.is_active = r.Bool(i, 8);
  u.is_email_verified = r.Bool(i, 9);
  u.verification_token = r.Text(i, 10);
  u.reset_token = r.Text(i, 11);
  // Read as optional because the column is NULL when no reset is pending, as after ResetPassword.
  u.reset_token_expiry = rows::OptTime(r, i, 12);
  u.created_at = rows::TimeAt(r, i, 13);
  u.updated_at = rows::TimeAt(r, i, 14);
  u.deleted_at = rows::OptTime(r, i, 15);
  return u;
}

// The order follows $1..$16 of kUserInsert, not kUserColumns: role is $12 here but index 3 in
// ReadUser.
pg::Params UserParams(const domain::User& u) {
  // An empty id is sent as NULL so that coalesce($1::uuid, gen_random_uuid()) makes a new one; an
  // empty string would fail the uuid cast.
  return pg::Args(u.id.empty() ? std::nullopt : std::optional<std::string>(u.id), u.email,
                  u.password_hash, u.first_name, u.last_name, u.phone, u.avatar, u.is_active,
                  rows::TimeParam(u.created_at), rows::TimeParam(u.updated_at),
                  rows::OptTimeParam(u.deleted_at), u.role.value, u.is_email_verified,
                  u.verification_token, u.reset_token, rows::OptTimeParam(u.reset_token_expiry));
}

// Columns $1..$16 of UserParams.
constexpr const char* kUserInsert =
    "INSERT INTO users (id, email, password_hash, first_name, last_name, phone, avatar, is_active, "
    "created_at, "
    "updated_at, deleted_at, role, is_email_verified, verification_token, reset_token, "
    "reset_token_expiry) "
    "VALUES (coalesce($1::uuid, gen_random_uuid()), $2, $3, $4, $5, $6, $7, $8, $9::timestamptz, "
    "$10::timestamptz, "
    "$11::timestamptz, $12, $13, $14, $15, $16::timestamptz)";

// Keeps three outcomes apart: a failed query becomes an error prefixed with what, no row an empty
// optional, and otherwise row 0 becomes the user. Callers must test the Result first and the
// optional after it.
Result<std::optional<domain::User>> FirstUser(Result<pg::Rows> rows, const char* what) {
  if (!rows)
    return FailWrap(what, rows.error());
  if (rows->Size() == 0)
    return std::optional<domain::User>{};
  return std::optional<domain::User>(ReadUser(*rows, 0));
}

}  // namespace

// Works on the caller's object: the defaults are filled in before the insert and stay there even
// when it fails, while the id changes only on success.
Task<Result<>> Repository::Create(const Context& ctx, domain::User& user) {
  if (user.role.empty())
    user.role = domain::kRoleCustomer;
  // A new user starts active whatever the caller had set.
  user.is_active = true;
  user.created_at = rows::OrNow(user.created_at);
  user.updated_at = rows::OrNow(user.updated_at);
  auto rows =
      co_await db_->Query(ctx, std::string(kUserInsert) + " RETURNING id", UserParams(user));
  if (!rows)
    co_return FailWrap("failed to create user", rows.error());
  // The database may have made the id, so it is read back from RETURNING; a successful insert of
  // one VALUES row gives that one row.
  user.id = rows->Text(0, 0);
  co_return Result<>{};
}

// deleted_at is not part of the condition, so a row that has it set is returned as well, with the
// field filled for the caller to see.
Task<Result<std::optional<domain::User>>> Repository::GetByID(const Context& ctx,
                                                              const std::string& id) {
  auto rows = co_await db_->Read(
      ctx, std::string("SELECT ") + kUserColumns + " FROM users WHERE id = $1 ORDER BY id LIMIT 1",
      pg::Args(id));
  co_return FirstUser(std::move(rows), "failed to get user");
}

// Should several rows share an email, ORDER BY id makes the choice stable: the lowest id wins.
Task<Result<std::optional<domain::User>>> Repository::GetByEmail(const Context& ctx,
                                                                 const std::string& email) {
  auto rows = co_await db_->Read(
      ctx,
      std::string("SELECT ") + kUserColumns + " FROM users WHERE email = $1 ORDER BY id LIMIT 1",
      pg::Args(email));
  co_return FirstUser(std::move(rows), "failed to get user by email");
}

// Each change of a user writes only its own columns, so a profile edit and a password change
// that meet never undo each other.

Task<Result<bool>> Repository::UpdateProfile(const Context& ctx, const std::string& id,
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
  // RETURNING gives a row for a matched id even when all four values were empty, since updated_at
  // is still written; false therefore means that no user has this id.
  co_return rows->Size() > 0;
}

// The hash is stored exactly as passed in, so the hashing has to be done before this call.
Task<Result<bool>> Repository::SetPasswordHash(const Context& ctx, const std::string& id,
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

// A second call overwrites the first token, so only the latest one can match in ResetPassword. The
// caller must derive token_hash the same way in both places, because the match is plain equality.
Task<Result<>> Repository::SetResetToken(const Context& ctx, const std::string& id,
                                         const std::string& token_hash, domain::Time expiry) {
  auto rows = co_await db_->Query(ctx, R"sql(
      UPDATE users
      SET reset_token = $2,
          reset_token_expiry = $3::timestamptz,
          updated_at = now()
      WHERE id = $1)sql",
                                  pg::Args(id, token_hash, rows::TimeParam(expiry)));
  if (!rows)
    co_return FailWrap("failed to update user", rows.error());
  // There is no RETURNING here: an unknown id updates nothing and still counts as success.
  co_return Result<>{};
}

Task<Result<std::optional<std::string>>> Repository::ResetPassword(const Context& ctx,
                                                                   const std::string& token_hash,
                                                                   const std::string& hash) {
  // One statement finds the token, checks its expiry, sets the password and spends the token:
  // two uses of one token cannot both succeed.
  auto rows = co_await db_->Query(ctx, R"sql(
      UPDATE users
      SET password_hash = $2,
          reset_token = NULL,
          reset_token_expiry = NULL,
          updated_at = now()
      WHERE reset_token = $1
        AND reset_token_expiry > now()
      RETURNING email)sql",
                                  pg::Args(token_hash, hash));
  if (!rows)
    co_return FailWrap("failed to update password", rows.error());
  // An unknown, an expired and an already spent token all end here and cannot be told apart. An
  // expiry equal to now() is already too late, as the comparison is strict.
  if (rows->Size() == 0)
    co_return std::optional<std::string>{};
  co_return std::optional<std::string>(std::string(rows->Text(0, 0)));
}

// The row lock lasts until the surrounding transaction ends, so the call protects later statements
// only when ctx carries a transaction. False means there was no row to lock.
Task<Result<bool>> Repository::LockUser(const Context& ctx, const std::string& id) {
  auto rows =
      co_await db_->Query(ctx, "SELECT 1 FROM users WHERE id = $1 FOR UPDATE", pg::Args(id));
  if (!rows)
    co_return FailWrap("failed to get user", rows.error());
  co_return rows->Size() > 0;
}

}  // namespace repository
