/*
 * Defines the error values that services return and handlers turn into answers. Each has a kind,
 * which classes the failure, and a text; many add a capitalised heading for the answer. The
 * header's extern declarations give these constants external linkage, so the whole program shares
 * one object for each.
 */
#include "internal/platform/errors.hpp"

namespace service {

using errors::Kind;

const errors::Error kErrOrderNotFound(Kind::kNotFound, "order not found", "Order not found");
const errors::Error kErrInvoiceNotFound(Kind::kNotFound, "invoice not found", "Invoice not found");
const errors::Error kErrInvalidOrderStatus(Kind::kInvalidArgument, "invalid order status");
const errors::Error kErrInvalidStatusTransition(Kind::kConflict, "invalid status transition",
                                                "Invalid status transition");
// Repeats the kind and both texts of kErrInvalidStatusTransition; a change to one wording needs
// the same change in the other, or clients could tell the two apart.
const errors::Error kErrOrderFinal(Kind::kConflict, "invalid status transition",
                                   "Invalid status transition");
const errors::Error kErrProductNotFound(Kind::kNotFound, "product not found", "Product not found");
const errors::Error kErrUserNotFound(Kind::kNotFound, "user not found", "User not found");
// The text does not say whether the account or the password was wrong.
const errors::Error kErrInvalidCredentials(Kind::kUnauthenticated, "invalid credentials",
                                           "Invalid credentials");
const errors::Error kErrEmailExists(Kind::kAlreadyExists, "email already exists",
                                    "Email already exists");
const errors::Error kErrInvalidToken(Kind::kUnauthenticated, "invalid token");
const errors::Error kErrTokenExpired(Kind::kUnauthenticated, "token expired");
const errors::Error kErrInsufficientStock(Kind::kFailedPrecondition, "insufficient stock",
                                          "Insufficient stock");
// A caller's order whose amounts do not fit: its text says which and is shown whole.
const errors::Error kErrInvalidAmount(Kind::kInvalidArgument, "invalid amount");
// A word that is no status at all is an invalid argument, while a real status that cannot follow
// the current one is a conflict. Order statuses are split the same way.
const errors::Error kErrInvalidPaymentStatus(Kind::kInvalidArgument, "invalid payment status");
const errors::Error kErrInvalidPaymentTransition(Kind::kConflict,
                                                 "invalid payment status transition",
                                                 "Invalid payment status transition");
const errors::Error kErrRequestInProgress(
    Kind::kConflict, "a request with this Idempotency-Key is still being processed",
    "Request in progress");
// Not a conflict like the value above: waiting helps when the first run is unfinished, but a key
// already tied to another request stays refused however often it is repeated.
const errors::Error kErrKeyReused(Kind::kUnprocessable,
                                  "this Idempotency-Key was used with another request",
                                  "Idempotency-Key reused");
const errors::Error kErrInvalidTimezone(Kind::kInvalidArgument, "unknown time zone name",
                                        "Invalid timezone");
const errors::Error kErrStale(Kind::kStale, "the record changed since it was read",
                              "Precondition failed");

}  // namespace service
