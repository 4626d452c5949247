/*
 * Defines the error values that the services share. Each pairs a kind with a lower-case text, and
 * some add a second, capitalised text.
 */
#include "internal/service/errors.hpp"

namespace service {

using errors::Kind;

const errors::Error ErrOrderNotFound(Kind::kNotFound, "order not found", "Order not found");
// The failed-precondition kind, also used for insufficient stock, fits a request that is well
// formed but clashes with the present state.
const errors::Error ErrInvalidOrderStatus(Kind::kFailedPrecondition, "invalid order status");
const errors::Error ErrProductNotFound(Kind::kNotFound, "product not found", "Product not found");
const errors::Error ErrUserNotFound(Kind::kNotFound, "user not found", "User not found");
const errors::Error ErrInvalidCredentials(Kind::kUnauthenticated, "invalid credentials",
                                          "Invalid credentials");
const errors::Error ErrEmailExists(Kind::kAlreadyExists, "email already exists",
                                   "Email already exists");
// Shares its kind with wrong credentials and expired tokens, so code that must tell them apart has
// to compare the error value, not the kind.
const errors::Error ErrInvalidToken(Kind::kUnauthenticated, "invalid token");
const errors::Error ErrTokenExpired(Kind::kUnauthenticated, "token expired");
const errors::Error ErrInsufficientStock(Kind::kFailedPrecondition, "insufficient stock",
                                         "Insufficient stock");
// A caller's order whose amounts do not fit: its text says which and is shown whole.
const errors::Error ErrInvalidAmount(Kind::kInvalidArgument, "invalid amount");

}  // namespace service
