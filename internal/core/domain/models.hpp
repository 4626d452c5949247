#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/domain/enums.hpp"
#include "pkg/json/writer.hpp"
#include "pkg/money/money.hpp"
#include "pkg/timeutil/timeutil.hpp"

// The records the services pass around, the answers show as JSON and the queries map to rows.
// Identifiers are the 36-character lower-case UUID text.
namespace domain {

using money::Money;
using timeutil::Time;

struct BusinessInfo {
  std::string TaxID, ContactEmail, ContactPhone, Address, City, State, Country, PostalCode, Website;
};

struct StoreSEO {
  std::string MetaTitle, MetaDescription, Keywords, OGImage;
  bool IsEmpty() const {
    return MetaTitle.empty() && MetaDescription.empty() && Keywords.empty() && OGImage.empty();
  }
};

struct StoreBranding {
  std::string PrimaryColor, SecondaryColor, FontFamily, InvoiceLogo, InvoiceHeader, InvoiceFooter;
};

struct Store {
  std::string ID, UserID, Name, Slug, Description, Logo, Currency, Timezone;
  domain::BusinessInfo BusinessInfo;
  StoreSEO SEO;
  StoreBranding Branding;
  std::optional<std::vector<std::string>> PaymentProviders;  // none: null
  bool IsSetupComplete = false;
  bool IsActive = false;
  Time CreatedAt{}, UpdatedAt{};
};

struct User {
  std::string ID, Email;
  std::string PasswordHash;  // never shown
  UserRole Role;
  std::string FirstName, LastName, Phone, Avatar;
  bool IsActive = false;
  bool IsEmailVerified = false;
  std::string VerificationToken, ResetToken;  // never shown
  std::optional<Time> ResetTokenExpiry;       // never shown
  Time CreatedAt{}, UpdatedAt{};
  std::optional<Time> DeletedAt;
};

struct Product {
  std::string ID, StoreID, Name, Slug, SKU, Description;
  Money Price, CostPrice, CompareAtPrice;
  int64_t StockQuantity = 0, LowStockThreshold = 0;
  std::string Category, SubCategory;
  std::optional<std::vector<std::string>> Tags, Images;  // none: null
  double Weight = 0;
  std::string Dimensions, Unit;
  ProductStatus Status;
  bool AllowBackorder = false, HasVariants = false;
  std::optional<StoreSEO> SEO;
  Time CreatedAt{}, UpdatedAt{};
};

struct ShippingInfo {
  std::string Method, Carrier, TrackingNumber, TrackingURL;
  std::optional<Time> EstimatedDelivery, ShippedAt, DeliveredAt;
  Money ShippingCost;
};

struct OrderItem {
  std::string ID, OrderID, ProductID;
  std::optional<std::string> VariantID;
  int64_t Quantity = 0;
  Money UnitPrice, TotalPrice, CostPrice, Discount, Tax;
  std::string ProductName, ProductSKU, VariantName;
  Time CreatedAt{}, UpdatedAt{};
  std::shared_ptr<domain::Product> Product;  // filled by the order reads
};

struct Order {
  std::string ID, StoreID;
  std::optional<std::string> CustomerID;
  std::string OrderNumber, CustomerName, CustomerEmail, CustomerPhone, CustomerAddress;
  Money Subtotal, DiscountAmount, TaxAmount, ShippingAmount, TotalAmount;
  OrderStatus Status;
  domain::PaymentStatus PaymentStatus;
  domain::PaymentMethod PaymentMethod;
  std::string PaymentRef, Notes, CustomerNotes, Source;
  std::optional<std::string> InvoiceID;
  domain::ShippingInfo ShippingInfo;
  std::string Metadata;  // a JSON document; empty: none
  Time CreatedAt{}, UpdatedAt{};
  std::optional<Time> ConfirmedAt, PaidAt, ShippedAt, DeliveredAt, CompletedAt, CancelledAt;
  std::optional<Time> StockReleasedAt;  // never shown: the reserved stock was given back
  std::vector<OrderItem> OrderItems;    // filled by the order reads
};

// Built in memory when an order is paid; never stored.
struct Invoice {
  std::string ID, StoreID, OrderID, InvoiceNumber, PDFURL;
  InvoiceStatus Status;
  Money Subtotal, TaxAmount, Discount, TotalAmount, AmountPaid, BalanceDue;
  std::string Notes, Terms;
  std::optional<Time> SentAt, PaidAt, VoidedAt;
  Time CreatedAt{}, UpdatedAt{};
};

// JSON forms: keys in record order; hidden members never written; optional members left out
// while empty.
void WriteJSON(json::Writer& w, const BusinessInfo& v);
void WriteJSON(json::Writer& w, const StoreSEO& v);
void WriteJSON(json::Writer& w, const StoreBranding& v);
void WriteJSON(json::Writer& w, const Store& v);
void WriteJSON(json::Writer& w, const User& v);
void WriteJSON(json::Writer& w, const Product& v);
void WriteJSON(json::Writer& w, const ShippingInfo& v);
void WriteJSON(json::Writer& w, const OrderItem& v);
void WriteJSON(json::Writer& w, const Order& v);
void WriteJSON(json::Writer& w, const Invoice& v);

// A time as answers show it: RFC 3339 in the process's local zone.
std::string FormatTime(Time t);

template <class T>
std::string ToJSON(const T& v) {
  json::Writer w;
  WriteJSON(w, v);
  return w.Take();
}

inline void WriteJSON(json::Writer& w, const std::string& s) {
  w.String(s);
}

template <class T>
void WriteList(json::Writer& w, const std::optional<std::vector<T>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& e : *list)
    WriteJSON(w, e);
  w.EndArray();
}

}  // namespace domain
