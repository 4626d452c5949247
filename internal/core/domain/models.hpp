#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/domain/enums.hpp"
#include "internal/platform/principal.hpp"
#include "pkg/json/writer.hpp"
#include "pkg/money/money.hpp"
#include "pkg/record/json.hpp"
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
  [[nodiscard]] bool IsEmpty() const {
    return meta_title.empty() && meta_description.empty() && keywords.empty() && og_image.empty();
  }
};

struct StoreBranding {
  std::string primary_color, secondary_color, font_family, invoice_logo, invoice_header,
      invoice_footer;
};

struct Store {
  std::string id, user_id, name, slug, description, logo, currency, timezone;
  double tax_rate = 0;  // percent, two decimal places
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
  // Counts the changes that end every token of the account (password, deactivation, deletion);
  // a token carries the count it was issued at. Never shown.
  int64_t token_generation = 0;
};

// A user as every answer shows them: the account without its secrets and bookkeeping (the
// password's hash, the tokens of verification and reset, the token generation).
struct UserView {
  std::string id, email;
  UserRole role;
  std::string first_name, last_name, phone, avatar;
  bool is_active = false;
  bool is_email_verified = false;
  Time created_at{}, updated_at{};
  std::optional<Time> deleted_at;
};

// A store the user belongs to, with their role there, as a login shows it.
struct StoreMembership {
  std::string id, name;
  platform::Role role{};
};

// A session of an account: a login's family of refresh tokens, while one of them can still renew
// it. Its id is the family's, the "fam" of every token it issued.
struct Session {
  std::string id;
  Time created_at{};
  Time last_used_at{};  // the last refresh; the login until one
  // Where the login or the last refresh came from.
  std::string client_address, user_agent;
  std::optional<std::string> store_id;  // the store its tokens act for; none: null
  bool current = false;                 // the caller's own session; no column
};

// What the token check reads of an account. One that is gone reads as inactive.
struct AccountStanding {
  int64_t token_generation = 0;
  bool is_active = false;
  bool deleted = false;
  // The stores the user belongs to, with the role in each.
  struct Membership {
    std::string store_id;
    platform::Role role{};
  };
  std::vector<Membership> memberships;
  // The user's token families whose generation moved on lately, with their generation now.
  struct Family {
    std::string id;
    int64_t generation = 0;
  };
  std::vector<Family> moved_families;

  // The generation of the user's token family; 0 for one not moved on lately.
  [[nodiscard]] int64_t FamilyGeneration(std::string_view family_id) const {
    for (const Family& f : moved_families) {
      if (f.id == family_id)
        return f.generation;
    }
    return 0;
  }

  // The user's role in the store; none when not a member.
  [[nodiscard]] std::optional<platform::Role> RoleIn(std::string_view store_id) const {
    for (const Membership& m : memberships) {
      if (m.store_id == store_id)
        return m.role;
    }
    return std::nullopt;
  }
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

// One change of a product's stock, as the ledger keeps it: never changed once written. Its id
// grows with each movement, so a product's movements in id order are the order its levels had.
struct StockMovement {
  int64_t id = 0;
  std::string store_id, product_id;
  int64_t change = 0, balance_after = 0;
  MovementReason reason{};
  std::optional<std::string> order_id, user_id;
  std::string note;
  Time created_at{};
};

// A product at or below its low-stock threshold: open until a movement takes it above again.
struct StockAlert {
  int64_t id = 0;
  std::string store_id, product_id;
  int64_t threshold = 0, stock_at_open = 0;
  Time opened_at{};
  std::optional<Time> closed_at;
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
  OrderStatus status{};
  domain::PaymentStatus payment_status{};
  domain::PaymentMethod payment_method;
  std::string payment_ref, notes, customer_notes, source;
  std::optional<std::string> invoice_id;
  domain::ShippingInfo shipping_info;
  std::string metadata;  // a JSON document; empty: none
  Time created_at{}, updated_at{};
  std::optional<Time> confirmed_at, paid_at, shipped_at, delivered_at, completed_at, cancelled_at;
  std::optional<Time> stock_released_at;  // never shown: the reserved stock was given back
  std::optional<std::string> created_by;  // the member who recorded it; none before recorders
  std::vector<OrderItem> order_items;     // filled by the order reads
};

// One side of an invoice as it stood when the document was issued.
struct InvoiceParty {
  std::string name, address, email, phone, tax_id;
};

// One line of an invoice, frozen at issue; a credit note's lines carry the negated quantities
// and amounts of the lines it corrects.
struct InvoiceLine {
  std::string name, sku;
  int64_t quantity = 0;
  Money unit_price, discount, total;
};

// An issued invoice or credit note: numbered once, never changed afterwards but for an invoice
// becoming credited.
struct InvoiceDocument {
  std::string id, store_id, order_id;
  InvoiceKind kind{};
  std::string number;
  int64_t series_year = 0, sequence = 0;
  InvoiceStatus status{};
  Time issued_at{};
  std::string issue_date;  // "YYYY-MM-DD", the store's own date at issue
  std::string currency;
  InvoiceParty seller, buyer;
  std::vector<InvoiceLine> lines;
  Money subtotal, tax, discount, total;
  std::optional<std::string> corrects_id;  // the invoice a credit note corrects
  std::optional<std::string> corrects_number;
};

// A time as answers show it: RFC 3339 in the process's local zone.
inline std::string FormatTime(Time t) {
  return timeutil::RFC3339Nano(t, false);
}

using record::ToJSON;
using record::WriteJSON;

BOOST_DESCRIBE_STRUCT(BusinessInfo, (),
                      (tax_id, contact_email, contact_phone, address, city, state, country,
                       postal_code, website))
BOOST_DESCRIBE_STRUCT(StoreSEO, (), (meta_title, meta_description, keywords, og_image))
BOOST_DESCRIBE_STRUCT(StoreBranding, (),
                      (primary_color, secondary_color, font_family, invoice_logo, invoice_header,
                       invoice_footer))
BOOST_DESCRIBE_STRUCT(Store, (),
                      (id, user_id, name, slug, description, logo, currency, timezone, tax_rate,
                       business_info, seo, branding, payment_providers, is_setup_complete,
                       is_active, created_at, updated_at))
BOOST_DESCRIBE_STRUCT(StoreMembership, (), (id, name, role))
BOOST_DESCRIBE_STRUCT(Session, (),
                      (id, created_at, last_used_at, client_address, user_agent, store_id, current))
BOOST_DESCRIBE_STRUCT(User, (),
                      (id, email, password_hash, role, first_name, last_name, phone, avatar,
                       is_active, is_email_verified, verification_token, reset_token,
                       reset_token_expiry, created_at, updated_at, deleted_at, token_generation))
BOOST_DESCRIBE_STRUCT(UserView, (),
                      (id, email, role, first_name, last_name, phone, avatar, is_active,
                       is_email_verified, created_at, updated_at, deleted_at))
BOOST_DESCRIBE_STRUCT(Product, (),
                      (id, store_id, name, slug, sku, description, price, cost_price,
                       compare_at_price, stock_quantity, low_stock_threshold, category,
                       sub_category, tags, images, weight, dimensions, unit, status,
                       allow_backorder, has_variants, seo, created_at, updated_at))
BOOST_DESCRIBE_STRUCT(StockMovement, (),
                      (id, store_id, product_id, change, balance_after, reason, order_id, user_id,
                       note, created_at))
BOOST_DESCRIBE_STRUCT(StockAlert, (),
                      (id, store_id, product_id, threshold, stock_at_open, opened_at, closed_at))
BOOST_DESCRIBE_STRUCT(ShippingInfo, (),
                      (method, carrier, tracking_number, tracking_url, estimated_delivery,
                       shipped_at, delivered_at, shipping_cost))
BOOST_DESCRIBE_STRUCT(OrderItem, (),
                      (id, order_id, product_id, variant_id, quantity, unit_price, total_price,
                       cost_price, discount, tax, product_name, product_sku, variant_name,
                       created_at, updated_at, product))
BOOST_DESCRIBE_STRUCT(Order, (),
                      (id, store_id, customer_id, order_number, customer_name, customer_email,
                       customer_phone, customer_address, subtotal, discount_amount, tax_amount,
                       shipping_amount, total_amount, status, payment_status, payment_method,
                       payment_ref, notes, customer_notes, source, invoice_id, shipping_info,
                       metadata, created_at, updated_at, confirmed_at, paid_at, shipped_at,
                       delivered_at, completed_at, cancelled_at, stock_released_at, created_by,
                       order_items))
BOOST_DESCRIBE_STRUCT(InvoiceParty, (), (name, address, email, phone, tax_id))
BOOST_DESCRIBE_STRUCT(InvoiceLine, (), (name, sku, quantity, unit_price, discount, total))
BOOST_DESCRIBE_STRUCT(InvoiceDocument, (),
                      (id, store_id, order_id, kind, number, series_year, sequence, status,
                       issued_at, issue_date, currency, seller, buyer, lines, subtotal, tax,
                       discount, total, corrects_id, corrects_number))

}  // namespace domain

// How members differ from the default (a JSON key and a column of their name, always shown).
template <>
struct record::Traits<domain::User> {
  static constexpr Member kMembers[] = {
      {"password_hash", kHidden}, {"verification_token", kHidden},
      {"reset_token", kHidden},   {"reset_token_expiry", kHidden},
      {"deleted_at", kOmitEmpty}, {"token_generation", kHidden},
  };
};
template <>
struct record::Traits<domain::Session> {
  static constexpr Member kMembers[] = {{"current", kNotStored}};
};
template <>
struct record::Traits<domain::UserView> {
  static constexpr Member kMembers[] = {{"deleted_at", kOmitEmpty}};
};
template <>
struct record::Traits<domain::Product> {
  static constexpr Member kMembers[] = {{"seo", kOmitEmpty}};
};
template <>
struct record::Traits<domain::StockMovement> {
  static constexpr Member kMembers[] = {
      {"order_id", kOmitEmpty},
      {"user_id", kOmitEmpty},
      {"note", kOmitEmpty},
  };
};
template <>
struct record::Traits<domain::StockAlert> {
  static constexpr Member kMembers[] = {{"closed_at", kOmitEmpty}};
};
template <>
struct record::Traits<domain::ShippingInfo> {
  static constexpr Member kMembers[] = {
      {"estimated_delivery", kOmitEmpty},
      {"shipped_at", kOmitEmpty},
      {"delivered_at", kOmitEmpty},
  };
};
template <>
struct record::Traits<domain::OrderItem> {
  static constexpr Member kMembers[] = {
      {"variant_id", kOmitEmpty},
      {"product", kOmitEmpty | kNotStored},
  };
};
template <>
struct record::Traits<domain::Order> {
  static constexpr Member kMembers[] = {
      {"customer_id", kOmitEmpty},
      {"payment_method", kOmitEmpty},
      {"payment_ref", kOmitEmpty},
      {"invoice_id", kOmitEmpty},
      {"metadata", kOmitEmpty | kRawJSON},
      {"confirmed_at", kOmitEmpty},
      {"paid_at", kOmitEmpty},
      {"shipped_at", kOmitEmpty},
      {"delivered_at", kOmitEmpty},
      {"completed_at", kOmitEmpty},
      {"cancelled_at", kOmitEmpty},
      {"stock_released_at", kHidden},
      {"created_by", kOmitEmpty},
      {"order_items", kOmitEmpty | kNotStored},
  };
};
template <>
struct record::Traits<domain::InvoiceDocument> {
  static constexpr Member kMembers[] = {
      {"corrects_id", kOmitEmpty},
      {"corrects_number", kOmitEmpty},
  };
};
