#include "internal/handler/handler.hpp"
#include "internal/service/errors.hpp"
#include "pkg/http/query.hpp"
#include "pkg/json/binder.hpp"
#include "pkg/response/response.hpp"

namespace handler {
namespace {

struct StatusBody {
  std::string Status;
  static const json::Fields<StatusBody>& Schema() {
    static const auto f = json::Fields<StatusBody>("").Text("status", "Status", &StatusBody::Status,
                                                            {json::Required()});
    return f;
  }
};

}  // namespace

// ErrOrderNotFound answers 404 "Order not found"; any other failure is logged and answered with
// the handler's own status and message.
void Handler::WriteOrderFailure(http::Ctx& c, const errors::Error& err, const char* logFormat,
                                int status, const char* message) {
  if (errors::Is(err, service::ErrOrderNotFound)) {
    response::WriteError(c, 404, "Order not found", err.Text());
    return;
  }
  log_.Errorf(logFormat, err);
  response::WriteError(c, status, message, err.Text());
}

Task<void> Handler::ListOrders(http::Ctx& c) {
  const std::string storeID = ContextText(c, "store_id");
  if (storeID.empty()) {
    response::WriteError(c, 400, "Store ID required");
    co_return;
  }
  const auto params = PagingFromQuery(c.req.rawQuery);
  const std::string status = http::QueryValue(c.req.rawQuery, "status").value_or("");
  const std::string payment = http::QueryValue(c.req.rawQuery, "payment_status").value_or("");
  auto page = co_await svc_->OrderService->ListOrders(c.ctx, storeID, params, status, payment);
  if (!page) {
    log_.Errorf("Error listing orders: %v", page.error());
    response::WriteError(c, 500, "Failed to list orders", page.error().Text());
    co_return;
  }
  response::WriteSuccess(c, 200, PageJSON(page->Items, page->Total, params));
}

Task<void> Handler::CreateOrder(http::Ctx& c) {
  const std::string storeID = ContextText(c, "store_id");
  if (storeID.empty()) {
    response::WriteError(c, 400, "Store ID required");
    co_return;
  }
  ports::CreateOrderRequest req;
  if (auto bound = json::BindJSON(c.req.body, req); !bound) {
    log_.Warnf("Invalid order request: %v", bound.error());
    response::WriteError(c, 400, "Invalid request body", bound.error().Text());
    co_return;
  }
  auto order = co_await svc_->OrderService->CreateOrder(c.ctx, storeID, req);
  if (!order) {
    if (errors::Is(order.error(), service::ErrInsufficientStock)) {
      response::WriteError(c, 400, "Insufficient stock", order.error().Text());
      co_return;
    }
    log_.Errorf("Error creating order: %v", order.error());
    response::WriteError(c, 500, "Failed to create order", order.error().Text());
    co_return;
  }
  order->OrderItems.clear();
  response::WriteSuccess(c, 201, domain::ToJSON(*order));
}

Task<void> Handler::GetOrder(http::Ctx& c) {
  const std::string storeID = ContextText(c, "store_id");
  const std::string id(c.Param("id"));
  auto order = co_await svc_->OrderService->GetOrder(c.ctx, storeID, id);
  if (!order) {
    WriteOrderFailure(c, order.error(), "Error getting order: %v", 500, "Failed to get order");
    co_return;
  }
  response::WriteSuccess(c, 200, domain::ToJSON(*order));
}

Task<void> Handler::UpdateOrderStatus(http::Ctx& c) {
  StatusBody body;
  if (auto bound = json::BindJSON(c.req.body, body); !bound) {
    response::WriteError(c, 400, "Status required", bound.error().Text());
    co_return;
  }
  const std::string storeID = ContextText(c, "store_id");
  const std::string id(c.Param("id"));
  const domain::OrderStatus status{body.Status};
  auto done = co_await svc_->OrderService->UpdateOrderStatus(c.ctx, storeID, id, status);
  if (!done) {
    WriteOrderFailure(c, done.error(), "Error updating order status: %v", 400,
                      "Failed to update status");
    co_return;
  }
  response::WriteSuccess(c, 200, MessageJSON("Order status updated successfully"));
}

Task<void> Handler::UpdatePaymentStatus(http::Ctx& c) {
  StatusBody body;
  if (auto bound = json::BindJSON(c.req.body, body); !bound) {
    response::WriteError(c, 400, "Status required", bound.error().Text());
    co_return;
  }
  const std::string storeID = ContextText(c, "store_id");
  const std::string id(c.Param("id"));
  const domain::PaymentStatus status{body.Status};
  auto done = co_await svc_->OrderService->UpdatePaymentStatus(c.ctx, storeID, id, status);
  if (!done) {
    log_.Errorf("Error updating payment status: %v", done.error());
    response::WriteError(c, 400, "Failed to update payment status", done.error().Text());
    co_return;
  }
  response::WriteSuccess(c, 200, MessageJSON("Payment status updated successfully"));
}

Task<void> Handler::CancelOrder(http::Ctx& c) {
  const std::string storeID = ContextText(c, "store_id");
  const std::string id(c.Param("id"));
  auto done = co_await svc_->OrderService->CancelOrder(c.ctx, storeID, id);
  if (!done) {
    WriteOrderFailure(c, done.error(), "Error cancelling order: %v", 400, "Failed to cancel order");
    co_return;
  }
  response::WriteSuccess(c, 200, MessageJSON("Order cancelled successfully"));
}

}  // namespace handler
