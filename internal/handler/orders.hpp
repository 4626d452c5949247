#pragma once

#include "internal/handler/handler.hpp"

namespace handler {

// Orders: recording them and moving them through their states.
class OrdersHandler : public Area {
 public:
  using Area::Area;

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
};

}  // namespace handler
