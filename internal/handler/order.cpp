/*
 * Serves the order endpoints: listing, creating, reading, changing the order or payment status,
 * and cancelling. Each handler gathers its input from the context, path, query or body, awaits one
 * call of the order service and turns the result into an answer. The store id comes from the
 * context and goes along with every call, so the service knows whose order is meant. No state is
 * kept here between requests.
 */
#include "internal/handler/handler.hpp"
#include "internal/service/errors.hpp"
#include "pkg/http/query.hpp"
#include "pkg/json/binder.hpp"
#include "pkg/response/response.hpp"

namespace handler {
namespace {

// The body of both status changes; each handler wraps the same text in its own domain type.
struct StatusBody {
  std::string Status;
  static const json::Fields<StatusBody>& Schema() {
    // The schema is a function-local static, built on first use and shared by later requests.
    // Required makes binding fail when the status is missing, which the handlers answer as "Status
    // required".
    static const auto f = json::Fields<StatusBody>("").Text("status", "Status", &StatusBody::Status,
                                                            {json::Required()});
    return f;
  }
};

}  // namespace

Task<void> Handler::ListOrders(http::Ctx& c) {
  const std::string storeID = ContextText(c, "store_id");
  if (storeID.empty()) {
    response::WriteError(c, errors::Kind::kInvalidArgument, "Store ID required");
    co_return;
  }
  const auto params = PagingFromQuery(c.req.rawQuery);
  // A filter absent from the query is passed to the service as an empty string.
  const std::string status = http::QueryValue(c.req.rawQuery, "status").value_or("");
  const std::string payment = http::QueryValue(c.req.rawQuery, "payment_status").value_or("");
  auto page = co_await svc_->OrderService->ListOrders(c.ctx, storeID, params, status, payment);
  if (!page) {
    response::Fail(c, log_, "Failed to list orders", page.error());
    co_return;
  }
  // The same params that selected the page also describe it, so the page count fits the page size
  // used: 41 orders at 20 a page give 41 / 20 = 2, plus 1 for the remainder, so 3 pages.
  response::WriteSuccess(c, 200, PageJSON(page->Items, page->Total, params));
}

Task<void> Handler::CreateOrder(http::Ctx& c) {
  const std::string storeID = ContextText(c, "store_id");
  if (storeID.empty()) {
    response::WriteError(c, errors::Kind::kInvalidArgument, "Store ID required");
    co_return;
  }
  ports::CreateOrderRequest req;
  // Binding fills req and reports failure in its result, so a bad body is answered here and never
  // reaches the service.
  if (auto bound = json::BindJSON(c.req.body, req); !bound) {
    response::Fail(c, log_, "Invalid request body", bound.error());
    co_return;
  }
  auto order = co_await svc_->OrderService->CreateOrder(c.ctx, storeID, req);
  if (!order) {
    response::Fail(c, log_, "Failed to create order", order.error());
    co_return;
  }
  // The items are dropped from the returned object just before it is serialised; this changes the
  // answer only, as the service call has already finished. GetOrder serialises the order as the
  // service returns it.
  order->OrderItems.clear();
  response::WriteSuccess(c, 201, domain::ToJSON(*order));
}

Task<void> Handler::GetOrder(http::Ctx& c) {
  const std::string storeID = ContextText(c, "store_id");
  const std::string id(c.Param("id"));
  auto order = co_await svc_->OrderService->GetOrder(c.ctx, storeID, id);
  if (!order) {
    response::Fail(c, log_, "Failed to get order", order.error());
    co_return;
  }
  response::WriteSuccess(c, 200, domain::ToJSON(*order));
}

Task<void> Handler::UpdateOrderStatus(http::Ctx& c) {
  StatusBody body;
  // The body is checked before the store and order ids are read, so a request wrong in several
  // ways is told about its body first.
  if (auto bound = json::BindJSON(c.req.body, body); !bound) {
    response::Fail(c, log_, "Status required", bound.error());
    co_return;
  }
  const std::string storeID = ContextText(c, "store_id");
  const std::string id(c.Param("id"));
  // The text is wrapped as it came, without being compared with the known states here; a refusal
  // by the service comes back as the error in done.
  const domain::OrderStatus status{body.Status};
  auto done = co_await svc_->OrderService->UpdateOrderStatus(c.ctx, storeID, id, status);
  if (!done) {
    response::Fail(c, log_, "Failed to update status", done.error());
    co_return;
  }
  response::WriteSuccess(c, 200, MessageJSON("Order status updated successfully"));
}

Task<void> Handler::UpdatePaymentStatus(http::Ctx& c) {
  StatusBody body;
  if (auto bound = json::BindJSON(c.req.body, body); !bound) {
    response::Fail(c, log_, "Status required", bound.error());
    co_return;
  }
  const std::string storeID = ContextText(c, "store_id");
  const std::string id(c.Param("id"));
  const domain::PaymentStatus status{body.Status};
  auto done = co_await svc_->OrderService->UpdatePaymentStatus(c.ctx, storeID, id, status);
  if (!done) {
    response::Fail(c, log_, "Failed to update payment status", done.error());
    co_return;
  }
  response::WriteSuccess(c, 200, MessageJSON("Payment status updated successfully"));
}

// Takes no body: the store id and the path's id are all the service needs, and the answer is a
// message rather than the changed order.
Task<void> Handler::CancelOrder(http::Ctx& c) {
  const std::string storeID = ContextText(c, "store_id");
  const std::string id(c.Param("id"));
  auto done = co_await svc_->OrderService->CancelOrder(c.ctx, storeID, id);
  if (!done) {
    response::Fail(c, log_, "Failed to cancel order", done.error());
    co_return;
  }
  response::WriteSuccess(c, 200, MessageJSON("Order cancelled successfully"));
}

}  // namespace handler
