#pragma once

#include <string>

namespace domain {

// Text enumerations: each a distinct type holding its value's text.
#define KOVALTA_TEXT_ENUM(Name)                   \
  struct Name {                                   \
    std::string value;                            \
    bool operator==(const Name&) const = default; \
    bool empty() const { return value.empty(); }  \
  };

KOVALTA_TEXT_ENUM(UserRole)
KOVALTA_TEXT_ENUM(ProductStatus)
KOVALTA_TEXT_ENUM(OrderStatus)
KOVALTA_TEXT_ENUM(PaymentStatus)
KOVALTA_TEXT_ENUM(PaymentMethod)
KOVALTA_TEXT_ENUM(InvoiceStatus)
KOVALTA_TEXT_ENUM(InvoiceKind)
KOVALTA_TEXT_ENUM(StockChangeReason)
KOVALTA_TEXT_ENUM(MovementReason)
KOVALTA_TEXT_ENUM(AuditAction)
#undef KOVALTA_TEXT_ENUM

inline const UserRole kRoleCustomer{"customer"};
inline const ProductStatus kProductStatusActive{"active"};

inline const OrderStatus kOrderStatusPending{"PENDING"};
inline const OrderStatus kOrderStatusConfirmed{"CONFIRMED"};
inline const OrderStatus kOrderStatusProcessing{"PROCESSING"};
inline const OrderStatus kOrderStatusShipped{"SHIPPED"};
inline const OrderStatus kOrderStatusDelivered{"DELIVERED"};
inline const OrderStatus kOrderStatusCompleted{"COMPLETED"};
inline const OrderStatus kOrderStatusCancelled{"CANCELLED"};
inline const OrderStatus kOrderStatusRefunded{"REFUNDED"};

inline const PaymentStatus kPaymentStatusPending{"PENDING"};
inline const PaymentStatus kPaymentStatusPaid{"PAID"};
inline const PaymentStatus kPaymentStatusFailed{"FAILED"};
inline const PaymentStatus kPaymentStatusRefunded{"REFUNDED"};

inline const InvoiceStatus kInvoiceStatusIssued{"issued"};
inline const InvoiceStatus kInvoiceStatusCredited{"credited"};
inline const InvoiceKind kInvoiceKindInvoice{"invoice"};
inline const InvoiceKind kInvoiceKindCreditNote{"credit_note"};

inline const StockChangeReason kStockReserve{"reserve"};
inline const StockChangeReason kStockRelease{"release"};
inline const StockChangeReason kStockSale{"sale"};

// Why a stock movement happened: the first level, an order taking or giving back its units, and
// the merchant's own changes (a relative adjustment, a stock count, a customer return, a
// correction of an earlier mistake).
inline const MovementReason kMovementInitial{"initial"};
inline const MovementReason kMovementSale{"sale"};
inline const MovementReason kMovementRelease{"release"};
inline const MovementReason kMovementAdjustment{"adjustment"};
inline const MovementReason kMovementCount{"count"};
inline const MovementReason kMovementReturn{"return"};
inline const MovementReason kMovementCorrection{"correction"};
inline const MovementReason kMovementReasons[] = {
    kMovementInitial, kMovementSale,   kMovementRelease,   kMovementAdjustment,
    kMovementCount,   kMovementReturn, kMovementCorrection};
// The reasons a merchant may give a change of their own; the others are the system's.
inline const MovementReason kMerchantReasons[] = {kMovementAdjustment, kMovementCount,
                                                  kMovementReturn, kMovementCorrection};

}  // namespace domain
