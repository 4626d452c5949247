/*
 * Hangs the staff routes on the API and describes them for its documentation. The routes for
 * signed-in callers go through JsonRoutes, all under Permission::kStaff, and hand the caller's
 * Principal and the bound request to StaffService, which takes the store from the Principal and
 * not from the request. Accepting an invitation has no Principal yet, so that route is registered
 * directly and does its own binding, error answers and success answer. The handlers share one
 * StaffService, kept alive by the pointer each of them captures.
 */
#include "internal/platform/json_route.hpp"
#include "internal/staff/staff.hpp"
#include "pkg/json/binder.hpp"
#include "pkg/response/response.hpp"

namespace staff {
namespace {

using handler::Operation;
using platform::NoRequest;
using platform::Permission;
using platform::Principal;

// Accepting comes from a mailed link, before the person has a token (or an account): a public
// route, limited per client address like the other account routes.
void AttachAccept(platform::App& app, const std::shared_ptr<StaffService>& staff) {
  // The handler captures this by reference, which binds to the App's logger and not to the local
  // name, so it stays valid after this function returns. The logger has to outlive the routes.
  logger::Logger& log = app.parts.log;
  app.routes.api.POST(
      "/staff/invitations/accept", "AcceptInvitation", [staff, &log](http::Ctx& c) -> Task<void> {
        AcceptRequest req;
        // A body that does not bind is answered here, before any token is looked up.
        if (auto bound = json::BindJSON(c.req.body, req); !bound) {
          response::Fail(c, log, "Invalid request body", bound.error());
          co_return;
        }
        auto accepted = co_await staff->Accept(c.ctx, req);
        if (!accepted) {
          response::Fail(c, log, "Failed to accept the invitation", accepted.error());
          co_return;
        }
        // The status is 200 whether or not an account was made; account_created in the answer
        // tells the two apart.
        response::WriteSuccess(c, 200, record::ToJSON(*accepted));
      });
  // This route does not pass through JsonRoutes, so its documentation is added by hand under the
  // same operation name. Keep the name, body type and status in step with the handler above.
  app.routes.doc.Describe(
      "AcceptInvitation",
      Operation("Accept an invitation to a store")
          .Tag("Staff")
          .Public()
          .Text("The token is the one the invitation mail's link carries (single use, seven "
                "days). An account with the invited address joins the store as it is; without "
                "one, an account is made with the password given (then required). Log in "
                "afterwards, naming the store.")
          .Body<AcceptRequest>()
          .Answer<Accepted>(200, "The store joined, and whether an account was made.")
          .Refuses({400}));
}

}  // namespace

// Called once per App through the slice list. The limits and the lifetime quoted in the texts
// below are plain words, so a change to the constants in the service has to be repeated here.
void Attach(platform::App& app) {
  auto staff = app.parts.Use<StaffService>();
  app.routes.doc.Schemas().Name<Invitation>("Invitation");
  app.routes.doc.Schemas().Name<Member>("Member");
  const platform::JsonRoutes json(app.routes, app.parts.log);
  // The answer is 201 because an invitation is recorded; asking again for the same address gives
  // 201 too, though it renews the row already there.
  json.POST<InviteRequest, Invitation>(
      "/staff/invitations", "InviteMember", Permission::kStaff,
      {.doc = Operation("Invite someone to the store")
                  .Tag("Staff")
                  .Text("Mails the address a link to join as manager or cashier, valid seven "
                        "days; a pending invitation of the same address is replaced (its link "
                        "stops). At most 50 invitations a day and 100 pending per store (429). "
                        "Without mail set up on the server: 503.")
                  .Refuses({400, 409, 429, 503}),
       .status = 201,
       .answer = "The invitation (its token goes only to the address).",
       .failure = "Failed to invite"},
      [staff](const Context& ctx, const Principal& p, const InviteRequest& req) {
        // The lambda is no coroutine: it passes references on and returns the service's task, so p
        // and req must stay alive until that task has finished.
        return staff->Invite(ctx, p, req);
      });
  json.GET<NoRequest, std::vector<Invitation>>(
      "/staff/invitations", "ListInvitations", Permission::kStaff,
      {.doc = Operation("List the store's pending invitations").Tag("Staff"),
       .answer = "Newest first.",
       .failure = "Failed to list invitations"},
      [staff](const Context& ctx, const Principal& p, NoRequest) {
        return staff->Pending(ctx, p);
      });
  // A malformed id, an unknown one and an invitation that is no longer pending all end in the same
  // 404.
  json.DELETE<InvitationId, Done>(
      "/staff/invitations/:id", "RevokeInvitation", Permission::kStaff,
      {.doc = Operation("Revoke a pending invitation").Tag("Staff").Refuses({404}),
       .answer = "Its link no longer works.",
       .failure = "Failed to revoke the invitation"},
      [staff](const Context& ctx, const Principal& p, const InvitationId& req) {
        return staff->Revoke(ctx, p, req.id);
      });
  AttachAccept(app, staff);
  json.GET<NoRequest, std::vector<Member>>(
      "/staff", "ListMembers", Permission::kStaff,
      {.doc = Operation("List the store's members").Tag("Staff"),
       .answer = "The owner first, then by the day they joined.",
       .failure = "Failed to list members"},
      [staff](const Context& ctx, const Principal& p, NoRequest) {
        return staff->Members(ctx, p);
      });
  // RoleChange carries both the member's id, which the path names, and the new role. Naming owner
  // as the new role is a 400, while naming the present owner as the member is a 409.
  json.PATCH<RoleChange, Done>(
      "/staff/:user_id", "ChangeMemberRole", Permission::kStaff,
      {.doc = Operation("Change a member's role")
                  .Tag("Staff")
                  .Text("To manager or cashier. The owner's role changes only by handing the "
                        "store over (409). Their next request has the new role.")
                  .Refuses({400, 404, 409}),
       .answer = "The role is changed.",
       .failure = "Failed to change the role"},
      [staff](const Context& ctx, const Principal& p, const RoleChange& req) {
        return staff->ChangeRole(ctx, p, req);
      });
  json.DELETE<MemberId, Done>(
      "/staff/:user_id", "RemoveMember", Permission::kStaff,
      {.doc = Operation("Remove a member from the store")
                  .Tag("Staff")
                  .Text("Their tokens for this store stop at their next request; their account "
                        "stays. The owner cannot be removed (409).")
                  .Refuses({404, 409}),
       .answer = "The member is removed.",
       .failure = "Failed to remove the member"},
      [staff](const Context& ctx, const Principal& p, const MemberId& req) {
        return staff->Remove(ctx, p, req.user_id);
      });
  // Handing over has its own route because two members change together; the role route could only
  // change one of them and would leave the store with no owner or with two.
  json.POST<MemberId, Done>(
      "/staff/:user_id/make-owner", "MakeOwner", Permission::kStaff,
      {.doc = Operation("Hand the store over to another member")
                  .Tag("Staff")
                  .Text("The member becomes the owner and the caller a manager, at once.")
                  .Refuses({404, 409}),
       .answer = "The store has its new owner.",
       .failure = "Failed to hand the store over"},
      [staff](const Context& ctx, const Principal& p, const MemberId& req) {
        return staff->MakeOwner(ctx, p, req.user_id);
      });
}

}  // namespace staff
