/*
 * Lets a route handler run only once the order service has confirmed that the caller reaches the
 * order or invoice named in the path. A failed check or an id out of reach is answered here, and
 * the wrapped handler is never started.
 */
#include "internal/orders/own_orders.hpp"

#include "internal/platform/errors.hpp"
#include "pkg/response/response.hpp"

namespace handler {

platform::Handler OwnOrders(std::shared_ptr<service::OrderService> orders, logger::Logger& log,
                            service::OrderService::Named named, std::string param,
                            platform::Handler h) {
  // The lambda lives in the route's handler as long as the router: its frames may use what it
  // holds.
  return [orders = std::move(orders), &log, named, param = std::move(param), h = std::move(h)](
             http::Ctx& c, const platform::Principal& p) -> Task<void> {
    const std::string id(c.Param(param));
    // Two answers are nested here: an error means the check could not be made, false means it was
    // made and refused.
    auto reached = co_await orders->Reaches(c.ctx, p, named, id);
    if (!reached) {
      response::Fail(c, log, "Failed to check the order", reached.error());
      co_return;
    }
    if (!*reached) {
      const bool order = named == service::OrderService::Named::kOrder;
      response::Fail(c, log, order ? "Failed to get order" : "Failed to get invoice",
                     order ? service::kErrOrderNotFound : service::kErrInvoiceNotFound);
      co_return;
    }
    co_await h(c, p);
  };
}

}  // namespace handler
