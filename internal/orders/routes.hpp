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
  // h for the orders the caller reaches (OwnOrders): the path's :id.
  platform::Handler Own(platform::Handler h);
  // A change of the order's status or payment state: the body's word read by `parse`, the
  // permission that word needs besides the route's told by `needs` (none: nothing more), the
  // change made by `apply`; `failure` names a refused change, `done` is the answer's message.
  template <class Parse, class Needs, class Apply>
  Task<void> ChangeState(http::Ctx& c, const Principal& p, std::string_view failure,
                         std::string_view done, Parse parse, Needs needs, Apply apply);
  std::shared_ptr<service::OrderService> order_service_;
};

}  // namespace handler
