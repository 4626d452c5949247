#pragma once

#include "internal/orders/order_service.hpp"
#include "internal/platform/area.hpp"

namespace handler {

// Orders: recording them and moving them through their states.
class OrdersHandler : public Area {
 public:
  explicit OrdersHandler(const platform::Parts& parts)
      : Area(parts), order_service_(parts.Use<service::OrderService>()) {}

  void Register(Routes& r);

  Task<void> ListOrders(http::Ctx& c, const Principal& p);
  Task<void> CreateOrder(http::Ctx& c, const Principal& p);
  Task<void> GetOrder(http::Ctx& c, const Principal& p);
  Task<void> UpdateOrderStatus(http::Ctx& c, const Principal& p);
  Task<void> UpdatePaymentStatus(http::Ctx& c, const Principal& p);
  Task<void> CancelOrder(http::Ctx& c, const Principal& p);

 private:
  // The order of the path a conditional change names, locked.
  Current CurrentOrder();
  std::shared_ptr<service::OrderService> order_service_;
};

}  // namespace handler
