/*
 * Holds the rules for inviting people to a store, accepting invitations and changing who belongs
 * to it. Invite checks the request and the limits, records a hash of a random token and mails the
 * token itself; Accept hashes the token that comes back, locks the matching invitation and joins
 * the account, making one if needed. ChangeRole, Remove and MakeOwner each open a transaction, let
 * ChangeableMember lock the member and refuse the owner, and then write. Once the transaction has
 * ended they drop the remembered standing of those concerned, so that the token check reads it
 * afresh.
 */
#include "internal/pkg/mail/outbox.hpp"
#include "internal/staff/staff.hpp"
#include "pkg/cpu/pool.hpp"
#include "pkg/digest/digest.hpp"
#include "pkg/http/router.hpp"
#include "pkg/json/binder.hpp"
#include "pkg/password/password.hpp"
#include "pkg/pg/transact.hpp"
#include "pkg/uuid/uuid.hpp"

namespace staff {
namespace {

// Also the answer for an id that is not a UUID and for an account that belongs to another store
// only.
const errors::Error kErrMemberNotFound(errors::Kind::kNotFound, "member not found",
                                       "Member not found");
// Also the answer when the invitation exists but is no longer pending, or belongs to another
// store.
const errors::Error kErrInvitationNotFound(errors::Kind::kNotFound, "invitation not found",
                                           "Invitation not found");
// One answer for a token that is unknown, used, revoked or expired, and for an account that is
// closed, so the reply does not tell which it was.
const errors::Error kErrInvitationInvalid(errors::Kind::kInvalidArgument,
                                          "invalid or expired invitation",
                                          "Invalid or expired invitation");
// Raised by ChangeableMember, and so shared by role changes, removals and handing over.
const errors::Error kErrKeepOwner(errors::Kind::kConflict,
                                  "the owner's role and membership change only by handing over "
                                  "the store (make-owner)",
                                  "The store must keep its owner");

// A role an invitation or a role change may give: ownership is handed over, never given.
Result<Role> GivenRole(const std::optional<Role>& role) {
  // A missing role is refused like owner; there is no default.
  if (!role.has_value() || role.value() == Role::kOwner)
    return Fail(errors::InvalidArgument("role: must be manager or cashier"));
  return role.value();
}

}  // namespace

// The checks that need no database come first, and nothing is written until all have passed. A
// refusal therefore leaves an earlier invitation of the same address, and its link, as they were.
Task<Result<Invitation>> StaffService::Invite(const Context& ctx, const platform::Principal& caller,
                                              const InviteRequest& req) {
  const Result<Role> role = GivenRole(req.role);
  if (!role)
    co_return Fail(role.error());
  // Both settings are needed: the directory to put the mail in and the address its link starts
  // with. Without this check an invitation would be recorded whose token nobody could receive.
  if (mail_.outbox_dir.empty() || mail_.invite_url.empty()) {
    co_return Fail(errors::Error::Internal(errors::Kind::kUnavailable,
                                           "invitation mail is not configured", "",
                                           "Mail is not configured on this server"));
  }
  auto member = co_await staff_.IsMemberEmail(ctx, caller.store_id, req.email);
  if (!member)
    co_return Fail(member.error());
  if (*member) {
    co_return Fail(errors::Error(errors::Kind::kConflict, "already a member of this store",
                                 "Already a member of this store"));
  }
  auto counts = co_await staff_.CountInvitations(ctx, caller.store_id);
  if (!counts)
    co_return Fail(counts.error());
  // The counts are taken before the new invitation is added, hence >=. With a daily limit of 50, a
  // count of 49 lets the fiftieth through and a count of 50 refuses the next.
  if (counts->last_day >= kInvitationsPerDay || counts->pending >= kPendingInvitations) {
    co_return Fail(errors::Error(errors::Kind::kResourceExhausted,
                                 "at most " + std::to_string(kInvitationsPerDay) +
                                     " invitations a day and " +
                                     std::to_string(kPendingInvitations) + " pending per store",
                                 "Too many invitations"));
  }
  // Read for the store's name, which the mail shows.
  auto store = co_await stores_.GetStoreByID(ctx, caller.store_id);
  if (!store)
    co_return Fail(store.error());
  const std::optional<domain::Store>& found = *store;
  if (!found)
    co_return Fail(errors::NotFound("store not found"));
  // The plain token goes into the mail and nowhere else; the database gets its hash, so a lost
  // link cannot be rebuilt from the row and needs a new invitation.
  const std::string token = uuid::RandomHex(32);
  Invitation invitation;
  invitation.store_id = caller.store_id;
  invitation.email = req.email;
  invitation.role = *role;
  invitation.invited_by = caller.user_id;
  // The mail and the route descriptions say seven days in words, so they have to change along with
  // kInvitationLifetime.
  invitation.expires_at = timeutil::Now() + kInvitationLifetime;
  auto recorded = co_await staff_.Invite(ctx, invitation, digest::Sha256Hex(token));
  if (!recorded)
    co_return Fail(recorded.error());
  // Recorded first: a mail that fails is told to the owner, who invites again (the same
  // address's pending invitation is replaced, its token with it).
  if (auto sent = co_await SendInvitation(*recorded, found->name, token); !sent)
    co_return FailWrap("failed to mail the invitation", sent.error());
  // The log names the store and the role, and leaves out the address and the token.
  log_.Infof(ctx, "Invitation to store %s sent as %s", caller.store_id,
             platform::RoleName(recorded->role));
  // This is the row as the database returned it, with its id and creation time, not the local
  // value filled in above.
  co_return std::move(*recorded);
}

Task<Result<>> StaffService::SendInvitation(const Invitation& invitation,
                                            const std::string& store_name,
                                            const std::string& token) {
  // The token is appended as it is, so the setting must end exactly where the token begins: one
  // ending in "token=" gives "token=" followed by the token.
  const std::string link = mail_.invite_url + token;
  // Used both as the attribute and as the visible text of the link. An & in the link becomes &amp;
  // there, while the plain text part needs the link unescaped.
  const std::string href = http::HtmlEscape(link);
  const std::string role(platform::RoleName(invitation.role));
  // The store's name is the merchant's own text: plain in the text part, escaped in the HTML,
  // and kept out of the Subject, which carries only our words.
  mail::Message m{
      .from = mail_.from,
      .to = invitation.email,
      .subject = "You are invited to a store on Kovalta",
      .body = "You are invited to join the store \"" + store_name + "\" on Kovalta as " + role +
              ".\r\n\r\nTo accept, open this link within seven days:\r\n" + link +
              "\r\n\r\nIf you did not expect this, ignore this message.\r\n",
      .html =
          "<!DOCTYPE html>\r\n<html><body style=\"font-family: sans-serif\">\r\n"
          "<p>You are invited to join the store <b>" +
          http::HtmlEscape(store_name) + "</b> on Kovalta as " + role +
          ".</p>\r\n<p>To accept, open this link within seven days: <a href=\"" + href + "\">" +
          href +
          "</a></p>\r\n<p>If you did not expect this, ignore this message.</p>\r\n"
          "</body></html>\r\n",
  };
  // The job borrows m from this coroutine's frame, which stays alive because the next line waits
  // for the job to end. Success means that the message is in the outbox, not that it has been
  // delivered.
  auto job = [this, &m] { return mail::WriteToOutbox(mail_.outbox_dir, m); };
  auto written = co_await cpu::Run(job);
  if (!written)
    co_return Fail(written.error());
  co_return Result<>{};
}

Task<Result<std::vector<Invitation>>> StaffService::Pending(const Context& ctx,
                                                            const platform::Principal& caller) {
  // Returns the repository's task without awaiting it, so caller has to outlive that task.
  return staff_.Pending(ctx, caller.store_id);
}

Task<Result<Done>> StaffService::Revoke(const Context& ctx, const platform::Principal& caller,
                                        const std::string& id) {
  // Such an id can name no invitation, so it is answered as not found without a query.
  if (!json::IsUUIDText(id))
    co_return Fail(kErrInvitationNotFound);
  auto revoked = co_await staff_.Revoke(ctx, caller.store_id, id);
  if (!revoked)
    co_return Fail(revoked.error());
  if (!*revoked)
    co_return Fail(kErrInvitationNotFound);
  co_return Done{"Invitation revoked"};
}

// The token names the invitation; its address names the account: an existing one joins as it
// is (the token proves the mailbox, as a reset does), a new one is made with the password given.
Task<Result<Accepted>> StaffService::Accept(const Context& ctx, const AcceptRequest& req) {
  const std::string token_hash = digest::Sha256Hex(req.token);
  // The password of a new account is hashed before the transaction: the hash takes a while, and
  // nothing is held meanwhile.
  std::optional<std::string> password_hash;
  // Whether an account must be made is known only inside the transaction, so a password that was
  // sent is hashed in any case and goes unused when the account exists.
  if (req.password) {
    auto job = [&req] { return password::Hash(*req.password); };
    auto hashed = co_await cpu::Run(job);
    if (!hashed)
      co_return FailWrap("failed to hash password", hashed.error());
    password_hash = std::move(*hashed);
  }
  // Taking the invitation, making the account and joining the store share one transaction, so a
  // failure halfway leaves neither an account without its membership nor a spent invitation. req
  // and password_hash are borrowed, which holds because this coroutine awaits the transaction
  // below.
  auto transaction = pg::Transact<Accepted>(
      *pool_, ctx,
      [this, ctx, token_hash, &req, &password_hash](pg::AfterCommit&) -> Task<Result<Accepted>> {
        // Locks the invitation for the rest of the transaction. Of two requests with the same
        // token, the second waits here and then gets the invalid answer.
        auto taken = co_await staff_.TakeByToken(ctx, token_hash);
        if (!taken)
          co_return Fail(taken.error());
        if (!*taken)
          co_return Fail(kErrInvitationInvalid);
        const Invitation& invitation = (*taken)->invitation;
        // The address comes from the invitation, not from the request, so a token can join or
        // create only the account it was mailed to.
        auto existing = co_await users_.GetByEmail(ctx, invitation.email);
        if (!existing)
          co_return Fail(existing.error());
        Accepted out{.store_id = invitation.store_id,
                     .store_name = (*taken)->store_name,
                     .email = invitation.email,
                     .role = invitation.role};
        std::string user_id;
        if (const std::optional<domain::User>& user = *existing) {
          // An invitation does not bring back a deleted or deactivated account.
          if (user->deleted_at || !user->is_active)
            co_return Fail(kErrInvitationInvalid);
          user_id = user->id;
        } else {
          // Only now is it known that a password is needed. The invitation is still unused, so the
          // person can send the same token again with one.
          if (!password_hash) {
            co_return Fail(errors::InvalidArgument(
                "password: required to create the account this invitation is for"));
          }
          domain::User account;
          account.email = invitation.email;
          account.first_name = req.first_name.value_or("");
          account.last_name = req.last_name.value_or("");
          account.password_hash = *password_hash;
          account.is_active = true;
          if (auto created = co_await users_.Create(ctx, account); !created)
            co_return Fail(created.error());
          // Create has put the new account's id into account, so this must come after it.
          user_id = account.id;
          out.account_created = true;
        }
        // Both branches meet here with a user id, and the role is the one the invitation was
        // given. Marking the invitation accepted is what ends the token.
        if (auto accepted = co_await staff_.Accept(ctx, invitation, user_id); !accepted)
          co_return Fail(accepted.error());
        co_return out;
      });
  auto accepted = co_await std::move(transaction);
  if (!accepted)
    co_return Fail(accepted.error());
  log_.Infof(ctx, "Invitation to store %s accepted", accepted->store_id);
  co_return std::move(*accepted);
}

Task<Result<std::vector<Member>>> StaffService::Members(const Context& ctx,
                                                        const platform::Principal& caller) {
  return staff_.Members(ctx, caller.store_id);
}

// Call it inside a transaction: RoleOf locks the member's row, and that lock is what keeps the
// role from changing between this check and the caller's write. Its callers use the result as
// permission to go on, not for the role itself.
Task<Result<Role>> StaffService::ChangeableMember(const Context& ctx,
                                                  const platform::Principal& caller,
                                                  const std::string& user_id) {
  if (!json::IsUUIDText(user_id))
    co_return Fail(kErrMemberNotFound);
  auto role = co_await staff_.RoleOf(ctx, caller.store_id, user_id);
  if (!role)
    co_return Fail(role.error());
  const std::optional<Role>& member = *role;
  if (!member)
    co_return Fail(kErrMemberNotFound);
  // Keeps the owner out of reach of role changes and removals, so the store cannot lose its owner
  // that way.
  if (*member == Role::kOwner)
    co_return Fail(kErrKeepOwner);
  co_return *member;
}

Task<Result<Done>> StaffService::ChangeRole(const Context& ctx, const platform::Principal& caller,
                                            const RoleChange& req) {
  // Checked before the transaction opens, so a bad role costs no database work.
  const Result<Role> given = GivenRole(req.role);
  if (!given)
    co_return Fail(given.error());
  auto transaction = pg::Transact<Done>(
      *pool_, ctx, [this, ctx, caller, req, role = *given](pg::AfterCommit&) -> Task<Result<Done>> {
        auto member = co_await ChangeableMember(ctx, caller, req.user_id);
        if (!member)
          co_return Fail(member.error());
        if (auto set = co_await staff_.SetRole(ctx, caller.store_id, req.user_id, role); !set)
          co_return Fail(set.error());
        co_return Done{"Role changed"};
      });
  // The standing is dropped after the transaction ends. Dropped earlier, it could be read again
  // with the old role before the commit and then be kept. A failed change drops it too, which
  // costs no more than a fresh read.
  auto done = co_await std::move(transaction);
  // Their next request is checked with the new role here at once (elsewhere within the token
  // check's trust window).
  accounts_->ForgetStanding(req.user_id);
  co_return done;
}

Task<Result<Done>> StaffService::Remove(const Context& ctx, const platform::Principal& caller,
                                        const std::string& user_id) {
  auto transaction = pg::Transact<Done>(
      *pool_, ctx, [this, ctx, caller, user_id](pg::AfterCommit&) -> Task<Result<Done>> {
        auto member = co_await ChangeableMember(ctx, caller, user_id);
        if (!member)
          co_return Fail(member.error());
        if (auto removed = co_await staff_.Remove(ctx, caller.store_id, user_id); !removed)
          co_return Fail(removed.error());
        co_return Done{"Member removed"};
      });
  // On success the membership row is gone by now, so the next check of their tokens reads a state
  // without it.
  auto done = co_await std::move(transaction);
  // Their tokens for this store stop at the next request.
  accounts_->ForgetStanding(user_id);
  co_return done;
}

// The member becomes the owner and the owner a manager, in one transaction.
Task<Result<Done>> StaffService::MakeOwner(const Context& ctx, const platform::Principal& caller,
                                           const std::string& user_id) {
  // ChangeableMember would refuse the owner as well, but with the text about handing the store
  // over; this answer fits better and needs no transaction.
  if (user_id == caller.user_id) {
    co_return Fail(
        errors::Error(errors::Kind::kConflict, "already the owner", "Already the owner"));
  }
  auto transaction = pg::Transact<Done>(
      *pool_, ctx, [this, ctx, caller, user_id](pg::AfterCommit&) -> Task<Result<Done>> {
        auto member = co_await ChangeableMember(ctx, caller, user_id);
        if (!member)
          co_return Fail(member.error());
        // The one place here that gives out the owner role; GivenRole refuses it elsewhere. For a
        // moment there are two owners, but others see nothing before the commit.
        if (auto owner = co_await staff_.SetRole(ctx, caller.store_id, user_id, Role::kOwner);
            !owner)
          co_return Fail(owner.error());
        if (auto former =
                co_await staff_.SetRole(ctx, caller.store_id, caller.user_id, Role::kManager);
            !former)
          co_return Fail(former.error());
        // The store's own row names its owner too. If A hands over to the cashier B, then B ends
        // as owner, A as manager, and the store's user_id is B's.
        if (auto of_record = co_await staff_.SetOwner(ctx, caller.store_id, user_id); !of_record)
          co_return Fail(of_record.error());
        co_return Done{"Ownership handed over"};
      });
  auto done = co_await std::move(transaction);
  // Two people changed roles, so both standings go; otherwise the former owner could keep the
  // owner's rights here until the remembered standing ran out.
  accounts_->ForgetStanding(user_id);
  accounts_->ForgetStanding(caller.user_id);
  co_return done;
}

}  // namespace staff
