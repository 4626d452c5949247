/*
 * Runs the SQL behind a store's staff: invitations in store_invitations, memberships in
 * store_members and the owner named on the stores row. Each method sends one statement and turns a
 * database failure into a failed Result that says what was attempted. An invitation passes from
 * Invite, which stores a hash of its token, through TakeByToken, which locks the row, to Accept,
 * which marks it used and adds the member. The locks TakeByToken and RoleOf take last until their
 * transaction ends, so they guard a later write only when both run in the same one.
 */
#include "internal/database/rows.hpp"
#include "internal/staff/staff.hpp"

namespace staff {
namespace {

// The columns of an invitation as it is shown.
const std::string& InvitationColumns() {
  // The record type itself supplies the list, so the columns selected or returned stay in step
  // with the fields that ReadRow and ReadAll fill.
  return repository::rows::Columns<Invitation>();
}

// Pending: neither accepted nor revoked, and not expired.
constexpr const char* kPending = R"sql(
        AND accepted_at IS NULL
        AND revoked_at IS NULL
        AND expires_at > now())sql";

}  // namespace

// The conflict rule leaves expiry out, so an expired invitation that was neither accepted nor
// revoked is replaced too. Case is ignored in the match: an address typed in capitals takes over
// the row of the same address in small letters, and the new spelling is stored. Resetting
// created_at makes the renewed invitation count as one of the last day's.
Task<Result<Invitation>> StaffRepository::Invite(const Context& ctx, const Invitation& invitation,
                                                 const std::string& token_hash) {
  // The address's pending invitation, if any, is replaced in place: its old token stops.
  auto read = co_await db_->Query(ctx, std::string(R"sql(
      INSERT INTO store_invitations (store_id, email, role, token_hash, invited_by, expires_at)
      VALUES ($1, $2, $3, $4, $5::uuid, $6::timestamptz)
      ON CONFLICT (store_id, lower(email)) WHERE accepted_at IS NULL AND revoked_at IS NULL
      DO UPDATE SET email = EXCLUDED.email,
                    role = EXCLUDED.role,
                    token_hash = EXCLUDED.token_hash,
                    invited_by = EXCLUDED.invited_by,
                    created_at = now(),
                    expires_at = EXCLUDED.expires_at
      RETURNING )sql") + InvitationColumns(),
                                  pg::Args(invitation.store_id, invitation.email,
                                           std::string(platform::RoleName(invitation.role)),
                                           token_hash, invitation.invited_by,
                                           repository::rows::TimeParam(invitation.expires_at)));
  if (!read)
    co_return FailWrap("failed to record the invitation", read.error());
  // Insert and update both return the row they wrote, so row 0 is there once the query succeeds.
  // It carries the id, which the insert leaves to the database.
  co_return record::ReadRow<Invitation>(*read, 0);
}

Task<Result<StaffRepository::Counts>> StaffRepository::CountInvitations(
    const Context& ctx, const std::string& store_id) {
  // kPending begins with AND, so the second filter opens with true to give it something to join.
  // The first filter looks at the age alone and counts accepted and revoked rows too. With three
  // invitations made today, one of them revoked, and two open ones from three days ago, last_day
  // is 3 and pending is 4.
  auto read = co_await db_->Query(ctx,
                                  std::string(R"sql(
      SELECT count(*) FILTER (WHERE created_at > now() - interval '1 day'),
             count(*) FILTER (WHERE true)sql") +
                                      kPending + R"sql()
      FROM store_invitations
      WHERE store_id = $1)sql",
                                  pg::Args(store_id));
  if (!read)
    co_return FailWrap("failed to count invitations", read.error());
  // An aggregate without GROUP BY yields one row even when nothing matches, so a store without
  // invitations reads as 0 and 0.
  co_return Counts{.last_day = read->Int(0, 0), .pending = read->Int(0, 1)};
}

Task<Result<std::vector<Invitation>>> StaffRepository::Pending(const Context& ctx,
                                                               const std::string& store_id) {
  // The id settles the order of invitations created at the same moment, so the list does not
  // shuffle between calls.
  auto read = co_await db_->Read(ctx,
                                 "SELECT " + InvitationColumns() + R"sql(
      FROM store_invitations
      WHERE store_id = $1)sql" + kPending +
                                     R"sql(
      ORDER BY created_at DESC, id DESC)sql",
                                 pg::Args(store_id));
  if (!read)
    co_return FailWrap("failed to list invitations", read.error());
  co_return repository::rows::ReadAll<Invitation>(*read);
}

Task<Result<bool>> StaffRepository::Revoke(const Context& ctx, const std::string& store_id,
                                           const std::string& id) {
  // The pending test sits in the UPDATE itself, so checking and revoking are one step. The store
  // id keeps a caller from reaching another store's invitation by its id.
  auto read = co_await db_->Query(ctx, std::string(R"sql(
      UPDATE store_invitations
      SET revoked_at = now()
      WHERE store_id = $1
        AND id = $2)sql") + kPending,
                                  pg::Args(store_id, id));
  if (!read)
    co_return FailWrap("failed to revoke the invitation", read.error());
  // False covers an unknown id, another store's invitation and one already accepted, revoked or
  // expired; a second revoke of the same id gives false.
  co_return read->Affected() > 0;
}

Task<Result<std::optional<StaffRepository::Stored>>> StaffRepository::TakeByToken(
    const Context& ctx, const std::string& token_hash) {
  // The pending test is written out with the alias i, which kPending lacks. FOR UPDATE OF i locks
  // the invitation but not the store's row, so a second use of the same token waits here and then
  // finds the invitation accepted.
  static const std::string kSql = "SELECT " + record::SelectList<Invitation>("i") + R"sql(,
             s.name
      FROM store_invitations i
      JOIN stores s ON s.id = i.store_id
      WHERE i.token_hash = $1
        AND i.accepted_at IS NULL
        AND i.revoked_at IS NULL
        AND i.expires_at > now()
      FOR UPDATE OF i)sql";
  auto read = co_await db_->Query(ctx, kSql, pg::Args(token_hash));
  if (!read)
    co_return FailWrap("failed to read the invitation", read.error());
  if (read->Size() == 0)
    co_return std::optional<Stored>{};
  // Columns count from 0, so with n invitation columns at 0 to n-1 the store's name is at n.
  co_return std::optional<Stored>(
      Stored{.invitation = record::ReadRow<Invitation>(*read, 0),
             .store_name = std::string(read->Text(0, record::ColumnCount<Invitation>()))});
}

Task<Result<>> StaffRepository::Accept(const Context& ctx, const Invitation& invitation,
                                       const std::string& user_id) {
  // PostgreSQL runs the UPDATE in the WITH clause even though the INSERT never refers to it, so
  // both changes happen in one statement. It does not test again that the invitation is pending:
  // call it in the transaction where TakeByToken locked the row. Someone who is already a member
  // keeps the role they have.
  auto read = co_await db_->Query(ctx, R"sql(
      WITH accepted AS (
        UPDATE store_invitations
        SET accepted_at = now()
        WHERE store_id = $1
          AND id = $2
      )
      INSERT INTO store_members (store_id, user_id, role)
      VALUES ($1, $3, $4)
      ON CONFLICT (store_id, user_id) DO NOTHING)sql",
                                  pg::Args(invitation.store_id, invitation.id, user_id,
                                           std::string(platform::RoleName(invitation.role))));
  if (!read)
    co_return FailWrap("failed to accept the invitation", read.error());
  co_return Result<>{};
}

Task<Result<std::vector<Member>>> StaffRepository::Members(const Context& ctx,
                                                           const std::string& store_id) {
  // The member's row and their account's, named as the record's members.
  static const std::string kSql = "SELECT " + record::SelectList<Member>() + R"sql(
      FROM (
        SELECT m.user_id,
               u.email,
               coalesce(u.first_name, '') AS first_name,
               coalesce(u.last_name, '') AS last_name,
               m.role,
               m.created_at AS joined_at
        FROM store_members m
        JOIN users u ON u.id = m.user_id
        WHERE m.store_id = $1
      ) AS member
      ORDER BY role = 'owner' DESC,
               joined_at,
               user_id)sql";
  // True sorts after false, so DESC puts the owner first even when they joined last; user_id
  // settles equal join times.
  auto read = co_await db_->Read(ctx, kSql, pg::Args(store_id));
  if (!read)
    co_return FailWrap("failed to list members", read.error());
  co_return repository::rows::ReadAll<Member>(*read);
}

Task<Result<bool>> StaffRepository::IsMemberEmail(const Context& ctx, const std::string& store_id,
                                                  const std::string& email) {
  auto read = co_await db_->Read(ctx, R"sql(
      SELECT 1
      FROM store_members m
      JOIN users u ON u.id = m.user_id
      WHERE m.store_id = $1
        AND lower(u.email) = lower($2))sql",
                                 pg::Args(store_id, email));
  if (!read)
    co_return FailWrap("failed to check the members", read.error());
  co_return read->Size() > 0;
}

Task<Result<std::optional<Role>>> StaffRepository::RoleOf(const Context& ctx,
                                                          const std::string& store_id,
                                                          const std::string& user_id) {
  // The lock holds the role as read until the transaction ends, so a concurrent change or removal
  // of this member has to wait.
  auto read = co_await db_->Query(ctx, R"sql(
      SELECT role
      FROM store_members
      WHERE store_id = $1
        AND user_id = $2
      FOR UPDATE)sql",
                                  pg::Args(store_id, user_id));
  if (!read)
    co_return FailWrap("failed to read the member", read.error());
  if (read->Size() == 0)
    co_return std::optional<Role>{};
  co_return platform::ParseRole(read->Text(0, 0));
}

Task<Result<>> StaffRepository::SetRole(const Context& ctx, const std::string& store_id,
                                        const std::string& user_id, Role role) {
  // A member who is not there is no error: the statement changes nothing and reports success.
  // ChangeRole has the row found and locked by ChangeableMember first.
  auto read =
      co_await db_->Query(ctx, R"sql(
      UPDATE store_members
      SET role = $3
      WHERE store_id = $1
        AND user_id = $2)sql",
                          pg::Args(store_id, user_id, std::string(platform::RoleName(role))));
  if (!read)
    co_return FailWrap("failed to change the member's role", read.error());
  co_return Result<>{};
}

Task<Result<>> StaffRepository::Remove(const Context& ctx, const std::string& store_id,
                                       const std::string& user_id) {
  // Removes the membership alone; the users row stays. As with SetRole, no matching row still
  // counts as success.
  auto read = co_await db_->Query(ctx, R"sql(
      DELETE FROM store_members
      WHERE store_id = $1
        AND user_id = $2)sql",
                                  pg::Args(store_id, user_id));
  if (!read)
    co_return FailWrap("failed to remove the member", read.error());
  co_return Result<>{};
}

Task<Result<>> StaffRepository::SetOwner(const Context& ctx, const std::string& store_id,
                                         const std::string& user_id) {
  // The owner is held twice, here and as the owner role in store_members, so this belongs in the
  // same transaction as the role changes, as in MakeOwner.
  auto read = co_await db_->Query(ctx, R"sql(
      UPDATE stores
      SET user_id = $2,
          updated_at = now()
      WHERE id = $1)sql",
                                  pg::Args(store_id, user_id));
  if (!read)
    co_return FailWrap("failed to hand over the store", read.error());
  co_return Result<>{};
}

}  // namespace staff
