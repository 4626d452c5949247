#pragma once

#include <cstdint>
#include <string>

#include "pkg/record/words.hpp"

namespace domain {

// Text enumerations: each a distinct type holding its value's text.
#define KOVALTA_TEXT_ENUM(Name)                   \
  struct Name {                                   \
    std::string value;                            \
    bool operator==(const Name&) const = default; \
    bool empty() const { return value.empty(); }  \
  };

// Texts kept open: the stored rows of these hold words a migration never restricted.
KOVALTA_TEXT_ENUM(UserRole)
KOVALTA_TEXT_ENUM(ProductStatus)
KOVALTA_TEXT_ENUM(PaymentMethod)
KOVALTA_TEXT_ENUM(StockChangeReason)
#undef KOVALTA_TEXT_ENUM

inline const UserRole kRoleCustomer{"customer"};
inline const ProductStatus kProductStatusActive{"active"};

// Closed enumerations, described once: JSON, SQL, CSV, the request binding (an unknown word is
// refused naming the allowed ones) and the API document's lists of words follow from these.
// An order's status, written in capitals (PENDING).
enum class OrderStatus : uint8_t {
  kPending,
  kConfirmed,
  kProcessing,
  kShipped,
  kDelivered,
  kCompleted,
  kCancelled,
  kRefunded
};
BOOST_DESCRIBE_ENUM(OrderStatus, kPending, kConfirmed, kProcessing, kShipped, kDelivered,
                    kCompleted, kCancelled, kRefunded)

// An order's payment, written in capitals (PAID). UNPAID is the column's default: this service
// never writes it and no client may send it, but a row another tool inserted may hold it, and
// it reads back as itself.
enum class PaymentStatus : uint8_t { kPending, kPaid, kFailed, kRefunded, kUnpaid };
BOOST_DESCRIBE_ENUM(PaymentStatus, kPending, kPaid, kFailed, kRefunded, kUnpaid)

// A document: an invoice, or the credit note that cancels one.
enum class InvoiceKind : uint8_t { kInvoice, kCreditNote };
BOOST_DESCRIBE_ENUM(InvoiceKind, kInvoice, kCreditNote)

// An invoice stays issued until a credit note cancels it.
enum class InvoiceStatus : uint8_t { kIssued, kCredited };
BOOST_DESCRIBE_ENUM(InvoiceStatus, kIssued, kCredited)

// Why a stock movement happened: the first level, an order taking or giving back its units, and
// the merchant's own changes (a relative adjustment, a stock count, a customer return, a
// correction of an earlier mistake).
enum class MovementReason : uint8_t {
  kInitial,
  kSale,
  kRelease,
  kAdjustment,
  kCount,
  kReturn,
  kCorrection
};
BOOST_DESCRIBE_ENUM(MovementReason, kInitial, kSale, kRelease, kAdjustment, kCount, kReturn,
                    kCorrection)

}  // namespace domain

template <>
struct record::Words<domain::OrderStatus> {
  static constexpr WordCase kCase = WordCase::kUpper;
};
template <>
struct record::Words<domain::PaymentStatus> {
  static constexpr WordCase kCase = WordCase::kUpper;
};

namespace domain {

inline constexpr OrderStatus kOrderStatusPending = OrderStatus::kPending;
inline constexpr OrderStatus kOrderStatusConfirmed = OrderStatus::kConfirmed;
inline constexpr OrderStatus kOrderStatusProcessing = OrderStatus::kProcessing;
inline constexpr OrderStatus kOrderStatusShipped = OrderStatus::kShipped;
inline constexpr OrderStatus kOrderStatusDelivered = OrderStatus::kDelivered;
inline constexpr OrderStatus kOrderStatusCompleted = OrderStatus::kCompleted;
inline constexpr OrderStatus kOrderStatusCancelled = OrderStatus::kCancelled;
inline constexpr OrderStatus kOrderStatusRefunded = OrderStatus::kRefunded;

inline constexpr PaymentStatus kPaymentStatusPending = PaymentStatus::kPending;
inline constexpr PaymentStatus kPaymentStatusPaid = PaymentStatus::kPaid;
inline constexpr PaymentStatus kPaymentStatusFailed = PaymentStatus::kFailed;
inline constexpr PaymentStatus kPaymentStatusRefunded = PaymentStatus::kRefunded;

inline constexpr InvoiceStatus kInvoiceStatusIssued = InvoiceStatus::kIssued;
inline constexpr InvoiceStatus kInvoiceStatusCredited = InvoiceStatus::kCredited;
inline constexpr InvoiceKind kInvoiceKindInvoice = InvoiceKind::kInvoice;
inline constexpr InvoiceKind kInvoiceKindCreditNote = InvoiceKind::kCreditNote;

inline const StockChangeReason kStockReserve{"reserve"};
inline const StockChangeReason kStockRelease{"release"};
inline const StockChangeReason kStockSale{"sale"};

inline constexpr MovementReason kMovementInitial = MovementReason::kInitial;
inline constexpr MovementReason kMovementSale = MovementReason::kSale;
inline constexpr MovementReason kMovementRelease = MovementReason::kRelease;
inline constexpr MovementReason kMovementAdjustment = MovementReason::kAdjustment;
inline constexpr MovementReason kMovementCount = MovementReason::kCount;
inline constexpr MovementReason kMovementReturn = MovementReason::kReturn;
inline constexpr MovementReason kMovementCorrection = MovementReason::kCorrection;
// The reasons a merchant may give a change of their own; the others are the system's.
inline constexpr MovementReason kMerchantReasons[] = {kMovementAdjustment, kMovementCount,
                                                      kMovementReturn, kMovementCorrection};

}  // namespace domain
