#pragma once

#include <memory>
#include <string>

#include "internal/orders/order_service.hpp"
#include "internal/platform/signed_in.hpp"
#include "pkg/logger/logger.hpp"

namespace handler {

// h for the orders a caller reaches, named by the path parameter `param`: a member who may read
// every order reaches each; another (a cashier) only the orders they recorded in the store's day
// and those orders' invoices. Any other id answers as a missing one (404), so the ids of other
// people's orders tell nothing.
platform::Handler OwnOrders(std::shared_ptr<service::OrderService> orders, logger::Logger& log,
                            service::OrderService::Named named, std::string param,
                            platform::Handler h);

}  // namespace handler
