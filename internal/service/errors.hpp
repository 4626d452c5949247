#pragma once

#include "pkg/errors/error.hpp"

// The shared error values; callers recognise them with errors::Is, however deeply wrapped.
namespace service {

extern const errors::Error ErrOrderNotFound;
extern const errors::Error ErrInvalidOrderStatus;
extern const errors::Error ErrProductNotFound;
extern const errors::Error ErrUserNotFound;
extern const errors::Error ErrInvalidCredentials;
extern const errors::Error ErrEmailExists;
extern const errors::Error ErrInvalidToken;
extern const errors::Error ErrTokenExpired;
extern const errors::Error ErrInsufficientStock;
// An order amount that does not fit (a line's quantity times its price, the sum, the tax), or a
// tax rate that cannot be read exactly.
extern const errors::Error ErrInvalidAmount;

}  // namespace service
