#pragma once

#include "pkg/errors/error.hpp"

// The shared error values; callers recognise them with errors::Is, however deeply wrapped.
namespace service {

extern const errors::Error kErrOrderNotFound;
extern const errors::Error kErrInvoiceNotFound;
// A status word that names no order status (400; the text lists the words there are).
extern const errors::Error kErrInvalidOrderStatus;
// A known status the order's current one may not move to (409, "Invalid status transition").
extern const errors::Error kErrInvalidStatusTransition;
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
// A status change of an order whose status is final: cancelled, or its payment refunded. Answered
// as any other refused transition (409, "Invalid status transition").
extern const errors::Error kErrOrderFinal;
// A payment word that names no payment status (400; the text lists the words there are).
extern const errors::Error kErrInvalidPaymentStatus;
// A payment status the order's current one may not move to.
extern const errors::Error kErrInvalidPaymentTransition;
// A request sent with an Idempotency-Key whose first run is still under way.
extern const errors::Error kErrRequestInProgress;
// An Idempotency-Key sent again with another request (method, path or body).
extern const errors::Error kErrKeyReused;
// A store time zone the database does not know by that name.
extern const errors::Error kErrInvalidTimezone;
// A conditional change (If-Match) of a record that changed since the caller read it.
extern const errors::Error kErrStale;

}  // namespace service
