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
  std::string tax_id, contact_email, contact_phone, address, city, state, country, postal_code,
      website;
};

struct StoreSEO {
  std::string meta_title, meta_description, keywords, og_image;
  bool IsEmpty() const {
    return meta_title.empty() && meta_description.empty() && keywords.empty() && og_image.empty();
  }
};

struct StoreBranding {
  std::string primary_color, secondary_color, font_family, invoice_logo, invoice_header,
      invoice_footer;
};

struct Store {
  std::string id, user_id, name, slug, description, logo, currency, timezone;
  domain::BusinessInfo business_info;
  StoreSEO seo;
  StoreBranding branding;
  std::optional<std::vector<std::string>> payment_providers;  // none: null
  bool is_setup_complete = false;
  bool is_active = false;
  Time created_at{}, updated_at{};
};

struct User {
  std::string id, email;
  std::string password_hash;  // never shown
  UserRole role;
  std::string first_name, last_name, phone, avatar;
  bool is_active = false;
  bool is_email_verified = false;
  std::string verification_token, reset_token;  // never shown
  std::optional<Time> reset_token_expiry;       // never shown
  Time created_at{}, updated_at{};
  std::optional<Time> deleted_at;
};

struct Product {
  std::string id, store_id, name, slug, sku, description;
  Money price, cost_price, compare_at_price;
  int64_t stock_quantity = 0, low_stock_threshold = 0;
  std::string category, sub_category;
  std::optional<std::vector<std::string>> tags, images;  // none: null
  double weight = 0;
  std::string dimensions, unit;
  ProductStatus status;
  bool allow_backorder = false, has_variants = false;
  std::optional<StoreSEO> seo;
  Time created_at{}, updated_at{};
};

struct ShippingInfo {
  std::string method, carrier, tracking_number, tracking_url;
  std::optional<Time> estimated_delivery, shipped_at, delivered_at;
  Money shipping_cost;
};

struct OrderItem {
  std::string id, order_id, product_id;
  std::optional<std::string> variant_id;
  int64_t quantity = 0;
  Money unit_price, total_price, cost_price, discount, tax;
  std::string product_name, product_sku, variant_name;
  Time created_at{}, updated_at{};
  std::shared_ptr<domain::Product> product;  // filled by the order reads
};

struct Order {
  std::string id, store_id;
  std::optional<std::string> customer_id;
  std::string order_number, customer_name, customer_email, customer_phone, customer_address;
  Money subtotal, discount_amount, tax_amount, shipping_amount, total_amount;
  OrderStatus status;
  domain::PaymentStatus payment_status;
  domain::PaymentMethod payment_method;
  std::string payment_ref, notes, customer_notes, source;
  std::optional<std::string> invoice_id;
  domain::ShippingInfo shipping_info;
  std::string metadata;  // a JSON document; empty: none
  Time created_at{}, updated_at{};
  std::optional<Time> confirmed_at, paid_at, shipped_at, delivered_at, completed_at, cancelled_at;
  std::optional<Time> stock_released_at;  // never shown: the reserved stock was given back
  std::vector<OrderItem> order_items;     // filled by the order reads
};

// Built in memory when an order is paid; never stored.
struct Invoice {
  std::string id, store_id, order_id, invoice_number, pdf_url;
  InvoiceStatus status;
  Money subtotal, tax_amount, discount, total_amount, amount_paid, balance_due;
  std::string notes, terms;
  std::optional<Time> sent_at, paid_at, voided_at;
  Time created_at{}, updated_at{};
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
