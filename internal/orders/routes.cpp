/*
 * Serves the order endpoints. Each handler takes the store from the signed-in principal, not from
 * the request, hands the work to the order service and turns its result into an answer or a
 * failure. The two PATCH handlers share ChangeState, which differs between them only in the
 * parser, the further permission and the service call they pass in. Register ties each handler to
 * its path and permission and wraps it in the checks that must run before it, and Attach puts the
 * whole into the app.
 */
#include "internal/orders/routes.hpp"
#include "internal/orders/own_orders.hpp"
#include "internal/platform/csv_export.hpp"
#include "internal/platform/errors.hpp"
#include "pkg/http/query.hpp"
#include "pkg/json/binder.hpp"
#include "pkg/response/response.hpp"

namespace handler {
namespace {

// The body of both PATCH routes. Binding only asks that the word is there; which words count is
// left to the parser ChangeState is given, so one type serves order and payment states.
struct StatusBody {
  std::string status;
  static constexpr record::Member kMembers[] = {{.name = "status", .rules = "required"}};
};
// Boost.Describe sees only the members listed here, so a new field has to be added to this list as
// well as to the struct.
BOOST_DESCRIBE_STRUCT(StatusBody, (), (status))

// What a payment change needs beyond marking the order paid, which every member may do.
std::optional<Permission> PaymentNeeds(domain::PaymentStatus to) {
  // The route itself already asks for orders_pay, so no value here means that permission is
  // enough.
  if (to == domain::PaymentStatus::kPaid)
    return std::nullopt;
  if (to == domain::PaymentStatus::kRefunded)
    return Permission::kRefunds;
  // The states left over, such as FAILED or PENDING, end here, and so would a state newly added to
  // the enum until it gets a case of its own.
  return Permission::kOrdersManage;
}

}  // namespace

// Answers a page of JSON or, when the request wants CSV, an export. Both read the same two
// filters, and a filter missing from the query is passed on as an empty string.
Task<void> OrdersHandler::ListOrders(http::Ctx& c, const Principal& p) {
  const std::string store_id = p.store_id;
  if (store_id.empty()) {
    response::WriteError(c, errors::Kind::kInvalidArgument, "Store ID required");
    co_return;
  }
  const auto params = PagingFromQuery(c.req.raw_query);
  const std::string status = http::QueryValue(c.req.raw_query, "status").value_or("");
  const std::string payment = http::QueryValue(c.req.raw_query, "payment_status").value_or("");
  if (WantsCsv(c)) {
    // Built apart from the co_await: g++ 12 mishandles a lambda temporary inside one.
    CsvExport<domain::Order>::Fetch fetch = [orders = order_service_, store_id, status, payment](
                                                const context::Context& ctx,
                                                const domain::Order* after, int64_t limit) {
      // The lambda holds the filters by value and a share of the service, so it needs none of this
      // frame's locals once it is moved into the export.
      return orders->ExportOrders(ctx, store_id, status, payment, after, limit);
    };
    co_await WriteCsvExport<domain::Order>(c, log_, *zones_, store_id, "orders.csv",
                                           "Failed to list orders", std::move(fetch));
    co_return;
  }
  // A member who may not read every order sees the ones they recorded in the store's day.
  const std::string recorded_by =
      platform::Allows(p, Permission::kOrdersReadAll) ? std::string() : p.user_id;
  // An empty recorded_by means no narrowing: a member with orders_read_all passes "", while one
  // without it passes their own user id.
  auto page =
      co_await order_service_->ListOrders(c.ctx, store_id, params, status, payment, recorded_by);
  if (!page) {
    response::Fail(c, log_, "Failed to list orders", page.error());
    co_return;
  }
  response::WriteSuccess(c, 200, PageJSON(page->items, page->total, params));
}

Task<void> OrdersHandler::CreateOrder(http::Ctx& c, const Principal& p) {
  const std::string store_id = p.store_id;
  if (store_id.empty()) {
    response::WriteError(c, errors::Kind::kInvalidArgument, "Store ID required");
    co_return;
  }
  ports::CreateOrderRequest req;
  // A body that does not bind is refused before the service is called, so nothing is recorded for
  // it.
  if (auto bound = json::BindJSON(c.req.body, req); !bound) {
    response::Fail(c, log_, "Invalid request body", bound.error());
    co_return;
  }
  auto order = co_await order_service_->CreateOrder(c.ctx, store_id, req);
  if (!order) {
    response::Fail(c, log_, "Failed to create order", order.error());
    co_return;
  }
  order->order_items.clear();
  response::WriteSuccess(c, 201, domain::ToJSON(*order));
}

// On its route this runs behind Own, so the caller is known to reach the id; the store id still
// goes along to the service. The answer is written from the same domain::ToJSON form that
// CurrentOrder hands to IfMatch, so a change to one of them should keep the other in step.
Task<void> OrdersHandler::GetOrder(http::Ctx& c, const Principal& p) {
  const std::string store_id = p.store_id;
  const std::string id(c.Param("id"));
  auto order = co_await order_service_->GetOrder(c.ctx, store_id, id);
  if (!order) {
    response::Fail(c, log_, "Failed to get order", order.error());
    co_return;
  }
  WriteTagged(c, domain::ToJSON(*order));
}

// Supplies IfMatch with the order as it stands, in its JSON form. An order that cannot be read
// gives the service's error instead of text.
Area::Current OrdersHandler::CurrentOrder() {
  // A coroutine lambda keeps its captures in the closure, not in the coroutine's frame, so both
  // the closure and this handler must stay alive until the task has finished.
  return [this](http::Ctx& c, const Principal& p) -> Task<Result<std::string>> {
    auto order =
        co_await order_service_->GetOrderForUpdate(c.ctx, p.store_id, std::string(c.Param("id")));
    if (!order)
      co_return Fail(order.error());
    co_return domain::ToJSON(*order);
  };
}

// The common path of the two PATCH handlers: bind the body, parse the word, check the further
// permission, apply, answer. The permission can be checked only after the parse, since it depends
// on the state asked for. The callables are taken by value because the calling handler has already
// returned when the task goes on; they have to live in this frame. The two string views must point
// at text that outlives the task, as the literals passed below do.
template <class Parse, class Needs, class Apply>
Task<void> OrdersHandler::ChangeState(http::Ctx& c, const Principal& p, std::string_view failure,
                                      std::string_view done, Parse parse, Needs needs,
                                      Apply apply) {
  StatusBody body;
  if (auto bound = json::BindJSON(c.req.body, body); !bound) {
    response::Fail(c, log_, "Status required", bound.error());
    co_return;
  }
  auto status = parse(body.status);
  if (!status) {
    response::Fail(c, log_, failure, status.error());
    co_return;
  }
  // With REFUNDED on the payment route, PaymentNeeds answers kRefunds and a member without it is
  // refused before anything changes; with PAID it answers nothing and the check is skipped.
  if (const std::optional<Permission> also = needs(*status); also && !platform::Allows(p, *also)) {
    platform::RefusePermission(c, *also);
    co_return;
  }
  // The change reads the id and the status by reference: both live in this frame.
  const std::string id(c.Param("id"));
  auto changed = co_await apply(id, *status);
  if (!changed) {
    response::Fail(c, log_, failure, changed.error());
    co_return;
  }
  WriteChanged(c, domain::ToJSON(*changed), done);
}

// Not a coroutine: it returns ChangeState's task and is gone before that task ends, so the lambda
// copies the store id and refers only to the request context and this handler. No order status
// needs more than the route's own permission, hence the empty optional.
Task<void> OrdersHandler::UpdateOrderStatus(http::Ctx& c, const Principal& p) {
  return ChangeState(
      c, p, "Failed to update status", "Order status updated successfully",
      service::ParseOrderStatus, [](domain::OrderStatus) { return std::optional<Permission>(); },
      [&c, this, store_id = p.store_id](const std::string& id, const domain::OrderStatus& to) {
        // The service's task is returned without being awaited. ChangeState awaits it while its
        // frame still holds this lambda, and with it the captured store_id.
        return order_service_->UpdateOrderStatus(c.ctx, store_id, id, to);
      });
}

// The route asks only for orders_pay, and PaymentNeeds adds what the wanted state calls for. Read
// the two together before changing who may do what.
Task<void> OrdersHandler::UpdatePaymentStatus(http::Ctx& c, const Principal& p) {
  return ChangeState(
      c, p, "Failed to update payment status", "Payment status updated successfully",
      service::ParsePaymentStatus, PaymentNeeds,
      [&c, this, store_id = p.store_id](const std::string& id, const domain::PaymentStatus& to) {
        return order_service_->UpdatePaymentStatus(c.ctx, store_id, id, to);
      });
}

// Does not go through ChangeState, since there is no body to read and the answer is a message
// rather than the changed order.
Task<void> OrdersHandler::CancelOrder(http::Ctx& c, const Principal& p) {
  const std::string store_id = p.store_id;
  const std::string id(c.Param("id"));
  auto done = co_await order_service_->CancelOrder(c.ctx, store_id, id);
  if (!done) {
    response::Fail(c, log_, "Failed to cancel order", done.error());
    co_return;
  }
  response::WriteSuccess(c, 200, MessageJSON("Order cancelled successfully"));
}

// The "id" must match the :id in the paths given to Register, and kOrder makes an id out of reach
// answer as an order that was not found.
platform::Handler OrdersHandler::Own(platform::Handler h) {
  return OwnOrders(order_service_, log_, service::OrderService::Named::kOrder, "id", std::move(h));
}

// In a chain of wrappers the outermost meets the request first, so their order is part of the
// behaviour. Each Describe call repeats the operation name its route was registered with; rename
// the two together.
void OrdersHandler::Register(Routes& r) {
  auto orders = r.signed_in.Group("/orders");
  // A function rather than a value, so each query parameter gets a type object of its own.
  const auto text = [] { return record::Typed("string"); };
  orders.GET("", "ListOrders", Permission::kOrdersRead,
             ListHandler(*r.shares, Bind(*this, &OrdersHandler::ListOrders)));
  r.doc.Describe("ListOrders",
                 Operation("List the store's orders")
                     .Tag("Orders")
                     .Text("A member without orders_read_all (a cashier) sees the orders they "
                           "recorded since the start of the store's day.")
                     .Paged()
                     .Query("status", text(),
                            "Only orders of this status (PENDING, CONFIRMED, "
                            "PROCESSING, SHIPPED, DELIVERED, COMPLETED, "
                            "CANCELLED, REFUNDED).")
                     .Query("payment_status", text(),
                            "Only orders of this payment state (PENDING, PAID, FAILED, "
                            "REFUNDED).")
                     .AnswerPage<domain::Order>("A page of orders, newest first.")
                     .Csv("orders.csv")
                     .Refuses({400}));
  // There is no id in the path yet, so Own has nothing to check and only Idempotent wraps the
  // handler.
  orders.POST("", "CreateOrder", Permission::kOrdersCreate,
              Idempotent(Bind(*this, &OrdersHandler::CreateOrder)));
  r.doc.Describe("CreateOrder",
                 Operation("Record an order")
                     .Tag("Orders")
                     .Text("Takes each line's units from stock in the same transaction; the "
                           "number is ORD-<the store's date>-NNNN.")
                     .Body<ports::CreateOrderRequest>()
                     .Answer<domain::Order>(201, "The order with its lines.")
                     .Idempotent()
                     .Refuses({404}));
  orders.GET("/:id", "GetOrder", Permission::kOrdersRead,
             Own(Bind(*this, &OrdersHandler::GetOrder)));
  r.doc.Describe("GetOrder", Operation("Read an order with its lines")
                                 .Tag("Orders")
                                 .Text("A member without orders_read_all reads only the orders "
                                       "they recorded in the store's day; any other answers 404.")
                                 .Answer<domain::Order>(200, "The order.")
                                 .Tagged()
                                 .Refuses({400, 404}));
  // Gated by orders_manage rather than by who recorded the order, so Own is not in this chain as
  // it is for payment and cancelling.
  orders.PATCH("/:id/status", "UpdateOrderStatus", Permission::kOrdersManage,
               Idempotent(IfMatch(CurrentOrder(), Bind(*this, &OrdersHandler::UpdateOrderStatus))));
  r.doc.Describe("UpdateOrderStatus",
                 Operation("Move an order to another status")
                     .Tag("Orders")
                     .Text("Cancelling or refunding gives the units back to stock once, and "
                           "credits the order's invoice. A word that is no order status answers "
                           "400 naming the statuses; a move the order's status does not allow "
                           "answers 409 \"Invalid status transition\" with the from and to "
                           "statuses in details. A cancelled order, or one whose payment was "
                           "refunded, keeps its status: any change answers that 409.")
                     .Body<StatusBody>()
                     .AnswerChanged<domain::Order>("The order in its new status.")
                     .Conditional()
                     .Idempotent()
                     .Refuses({404}));
  // Own stands outermost, so an order the caller does not reach is answered as missing before
  // Idempotent or IfMatch see the request. IfMatch stands next to the handler, so its condition is
  // the last thing settled before the change.
  orders.PATCH(
      "/:id/payment", "UpdatePaymentStatus", Permission::kOrdersPay,
      Own(Idempotent(IfMatch(CurrentOrder(), Bind(*this, &OrdersHandler::UpdatePaymentStatus)))));
  r.doc.Describe("UpdatePaymentStatus",
                 Operation("Change an order's payment state")
                     .Tag("Orders")
                     .Text("PAID issues the order's invoice in the same transaction; REFUNDED "
                           "issues its credit note. A word that is no payment status answers 400 "
                           "naming the states; a move the current state does not allow (or any "
                           "move of a cancelled order's payment) answers 409 \"Invalid payment "
                           "status transition\" with the from and to states in details. Every "
                           "member may mark an order PAID; REFUNDED needs the refunds "
                           "permission, the other states orders_manage (403).")
                     .Body<StatusBody>()
                     .AnswerChanged<domain::Order>("The order in its new payment state.")
                     .Conditional()
                     .Idempotent()
                     .Refuses({403, 404}));
  // Cancelling asks for the permission that records orders, not orders_manage: a member who may
  // create orders may also cancel those within their reach.
  orders.DELETE("/:id", "CancelOrder", Permission::kOrdersCreate,
                Own(Idempotent(IfMatch(CurrentOrder(), Bind(*this, &OrdersHandler::CancelOrder)))));
  r.doc.Describe("CancelOrder", Operation("Cancel an order")
                                    .Tag("Orders")
                                    .AnswerMessage(200, "The order is cancelled.")
                                    .Conditional()
                                    .Idempotent()
                                    .Refuses({400, 404}));
}

}  // namespace handler

namespace orders {

// The routes go on pointing at the handler object (CurrentOrder captures this), so the app keeps
// it; a local here would be gone before the first request.
void Attach(platform::App& app) {
  app.Keep<handler::OrdersHandler>(app.parts).Register(app.routes);
}

}  // namespace orders
