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

}  // namespace service
