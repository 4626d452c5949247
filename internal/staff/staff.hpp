#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "internal/accounts/user_repository.hpp"
#include "internal/accounts/user_service.hpp"
#include "internal/database/statements.hpp"
#include "internal/platform/parts.hpp"
#include "internal/platform/principal.hpp"
#include "internal/stores/store_repository.hpp"
#include "pkg/record/patch.hpp"
#include "pkg/timeutil/timeutil.hpp"

// The people of a store: its owner invites managers and cashiers by mail, changes their roles,
// removes them and hands the store over to another member.
namespace staff {

using context::Context;
using platform::Role;
using timeutil::Time;

// A pending invitation as the owner sees it; its token is mailed, never shown.
struct Invitation {
  std::string id, store_id, email;
  Role role{};
  std::optional<std::string> invited_by;
  Time created_at{}, expires_at{};
};
BOOST_DESCRIBE_STRUCT(Invitation, (),
                      (id, store_id, email, role, invited_by, created_at, expires_at))

// A member of the store with their account's name.
struct Member {
  std::string user_id, email, first_name, last_name;
  Role role{};
  Time joined_at{};
};
BOOST_DESCRIBE_STRUCT(Member, (), (user_id, email, first_name, last_name, role, joined_at))

struct InviteRequest {
  std::string email;
  std::optional<Role> role;
  static constexpr record::Member kMembers[] = {
      {.name = "email", .rules = "required,email,max=254"},
      {.name = "role", .rules = "required"},
  };
};
BOOST_DESCRIBE_STRUCT(InviteRequest, (), (email, role))

// Accepting an invitation: a new account needs a password (and may give its names); an
// existing one joins the store as it is.
struct AcceptRequest {
  std::string token;
  std::optional<std::string> password, first_name, last_name;
  static constexpr record::Member kMembers[] = {
      {.name = "token", .rules = "required,max=200"},
      {.name = "password", .rules = "min=8,max=72"},
      {.name = "first_name", .rules = "max=100,oneline"},
      {.name = "last_name", .rules = "max=100,oneline"},
  };
};
BOOST_DESCRIBE_STRUCT(AcceptRequest, (), (token, password, first_name, last_name))

struct Accepted {
  std::string store_id, store_name, email;
  Role role{};
  bool account_created = false;
};
BOOST_DESCRIBE_STRUCT(Accepted, (), (store_id, store_name, email, role, account_created))

// A path's invitation id, or member's user id, and a role change.
struct InvitationId {
  std::string id;
};
BOOST_DESCRIBE_STRUCT(InvitationId, (), (id))
struct MemberId {
  std::string user_id;
};
BOOST_DESCRIBE_STRUCT(MemberId, (), (user_id))
struct RoleChange {
  std::string user_id;
  std::optional<Role> role;
  static constexpr record::Member kMembers[] = {
      {.name = "user_id", .flags = record::kHidden},
      {.name = "role", .rules = "required"},
  };
};
BOOST_DESCRIBE_STRUCT(RoleChange, (), (user_id, role))

struct Done {
  std::string message;
};
BOOST_DESCRIBE_STRUCT(Done, (), (message))

class StaffRepository : public repository::Statements {
 public:
  using Statements::Statements;

  // The invitation as stored, its token's hash beside it.
  struct Stored {
    Invitation invitation;
    std::string store_name;
  };
  // Records the invitation; the address's pending one to the store, if any, is replaced (its
  // token stops).
  Task<Result<Invitation>> Invite(const Context& ctx, const Invitation& invitation,
                                  const std::string& token_hash);
  // Invitations the store made in the last 24 hours, and those still pending.
  struct Counts {
    int64_t last_day = 0, pending = 0;
  };
  Task<Result<Counts>> CountInvitations(const Context& ctx, const std::string& store_id);
  Task<Result<std::vector<Invitation>>> Pending(const Context& ctx, const std::string& store_id);
  // False when the store has no such pending invitation.
  Task<Result<bool>> Revoke(const Context& ctx, const std::string& store_id, const std::string& id);
  // The pending, unexpired invitation with this token's hash, locked; none otherwise.
  Task<Result<std::optional<Stored>>> TakeByToken(const Context& ctx,
                                                  const std::string& token_hash);
  // Marks the invitation accepted and makes the user a member with its role (a member already
  // keeps the role they have).
  Task<Result<>> Accept(const Context& ctx, const Invitation& invitation,
                        const std::string& user_id);
  Task<Result<std::vector<Member>>> Members(const Context& ctx, const std::string& store_id);
  // Whether an account with this address is a member of the store.
  Task<Result<bool>> IsMemberEmail(const Context& ctx, const std::string& store_id,
                                   const std::string& email);
  // The member's role, locked; none when they are not a member.
  Task<Result<std::optional<Role>>> RoleOf(const Context& ctx, const std::string& store_id,
                                           const std::string& user_id);
  Task<Result<>> SetRole(const Context& ctx, const std::string& store_id,
                         const std::string& user_id, Role role);
  Task<Result<>> Remove(const Context& ctx, const std::string& store_id,
                        const std::string& user_id);
  // The store's owner of record (stores.user_id).
  Task<Result<>> SetOwner(const Context& ctx, const std::string& store_id,
                          const std::string& user_id);
};

class StaffService {
 public:
  // Invitations a store may make in any 24 hours, and have pending at once.
  static constexpr int64_t kInvitationsPerDay = 50;
  static constexpr int64_t kPendingInvitations = 100;
  static constexpr std::chrono::hours kInvitationLifetime{24 * 7};

  explicit StaffService(const platform::Parts& parts)
      : pool_(parts.pool),
        staff_(parts.db),
        users_(parts.db),
        stores_(parts.db),
        accounts_(parts.Use<service::UserService>()),
        mail_(parts.cfg.mail),
        log_(parts.log) {}

  Task<Result<Invitation>> Invite(const Context& ctx, const platform::Principal& caller,
                                  const InviteRequest& req);
  Task<Result<std::vector<Invitation>>> Pending(const Context& ctx,
                                                const platform::Principal& caller);
  Task<Result<Done>> Revoke(const Context& ctx, const platform::Principal& caller,
                            const std::string& id);
  Task<Result<Accepted>> Accept(const Context& ctx, const AcceptRequest& req);
  Task<Result<std::vector<Member>>> Members(const Context& ctx, const platform::Principal& caller);
  Task<Result<Done>> ChangeRole(const Context& ctx, const platform::Principal& caller,
                                const RoleChange& req);
  Task<Result<Done>> Remove(const Context& ctx, const platform::Principal& caller,
                            const std::string& user_id);
  Task<Result<Done>> MakeOwner(const Context& ctx, const platform::Principal& caller,
                               const std::string& user_id);

 private:
  // The member's role, locked, refusing what would leave the store without its owner.
  Task<Result<Role>> ChangeableMember(const Context& ctx, const platform::Principal& caller,
                                      const std::string& user_id);
  Task<Result<>> SendInvitation(const Invitation& invitation, const std::string& store_name,
                                const std::string& token);

  std::shared_ptr<pg::Pool> pool_;
  StaffRepository staff_;
  repository::UserRepository users_;
  repository::StoreRepository stores_;
  std::shared_ptr<service::UserService> accounts_;
  config::MailConfig mail_;
  logger::Logger& log_;
};

}  // namespace staff
