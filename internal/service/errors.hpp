#pragma once

#include "pkg/errors/error.hpp"

// The shared error values; callers recognise them with errors::Is, however deeply wrapped.
namespace service {

extern const errors::Error kErrOrderNotFound;
extern const errors::Error kErrInvalidOrderStatus;
extern const errors::Error kErrProductNotFound;
extern const errors::Error kErrUserNotFound;
extern const errors::Error kErrInvalidCredentials;
extern const errors::Error kErrEmailExists;
extern const errors::Error kErrInvalidToken;
extern const errors::Error kErrTokenExpired;
extern const errors::Error kErrInsufficientStock;
// An order amount that does not fit (a line's quantity times its price, the sum, the tax), or a
// tax rate that cannot be read exactly.
extern const errors::Error kErrInvalidAmount;

}  // namespace service
