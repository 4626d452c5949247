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
KOVALTA_TEXT_ENUM(StockChangeReason)
KOVALTA_TEXT_ENUM(AuditAction)
#undef KOVALTA_TEXT_ENUM

inline const UserRole RoleCustomer{"customer"};
inline const ProductStatus ProductStatusActive{"active"};

inline const OrderStatus OrderStatusPending{"PENDING"};
inline const OrderStatus OrderStatusConfirmed{"CONFIRMED"};
inline const OrderStatus OrderStatusProcessing{"PROCESSING"};
inline const OrderStatus OrderStatusShipped{"SHIPPED"};
inline const OrderStatus OrderStatusDelivered{"DELIVERED"};
inline const OrderStatus OrderStatusCompleted{"COMPLETED"};
inline const OrderStatus OrderStatusCancelled{"CANCELLED"};
inline const OrderStatus OrderStatusRefunded{"REFUNDED"};

inline const PaymentStatus PaymentStatusPending{"PENDING"};
inline const PaymentStatus PaymentStatusPaid{"PAID"};
inline const PaymentStatus PaymentStatusFailed{"FAILED"};
inline const PaymentStatus PaymentStatusRefunded{"REFUNDED"};

inline const InvoiceStatus InvoiceStatusDraft{"draft"};

inline const StockChangeReason StockReserve{"reserve"};
inline const StockChangeReason StockRelease{"release"};
inline const StockChangeReason StockSale{"sale"};

}  // namespace domain
