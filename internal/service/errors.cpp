#include "internal/service/errors.hpp"

namespace service {

const errors::Error ErrOrderNotFound = errors::New("order not found");
const errors::Error ErrInvalidOrderStatus = errors::New("invalid order status");
const errors::Error ErrProductNotFound = errors::New("product not found");
const errors::Error ErrUserNotFound = errors::New("user not found");
const errors::Error ErrInvalidCredentials = errors::New("invalid credentials");
const errors::Error ErrEmailExists = errors::New("email already exists");
const errors::Error ErrInvalidToken = errors::New("invalid token");
const errors::Error ErrTokenExpired = errors::New("token expired");
const errors::Error ErrInsufficientStock = errors::New("insufficient stock");

}  // namespace service
