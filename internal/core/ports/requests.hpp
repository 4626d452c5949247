#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/json/binder.hpp"
#include "pkg/record/record.hpp"
#include "pkg/timeutil/timeutil.hpp"

// Request records of the service contracts. Each member's JSON key is its name; its rules and,
// where the PascalCase of its name is not it, the field name failures show sit in the record's
// Traits below.
namespace ports {

struct RegisterRequest {
  std::string email, password, first_name, last_name, phone;
};

struct LoginRequest {
  std::string email, password;
  // The store the tokens act for; none: the rule of a login that names none.
  std::optional<std::string> store_id;
};

struct UpdateProfileRequest {
  std::string first_name, last_name, phone, avatar;
};

struct ChangePasswordRequest {
  std::string current_password, new_password;
};

struct SetupStoreRequest {
  std::string name, description, currency, timezone;
};

struct UpdateStoreRequest {
  std::string name, description, currency, timezone, contact_email, contact_phone, address;
  double tax_rate = 0;
  std::string logo;
};

// Members left out (or empty texts) keep their stored values.
struct UpdateSettingsRequest {
  std::string currency, timezone;
  std::optional<double> tax_rate;
  std::string contact_email, contact_phone;
  std::optional<bool> email_notifications;
};

struct CreateProductRequest {
  std::string name, sku, description;
  money::Money price, cost_price;
  int64_t stock_quantity = 0, low_stock_threshold = 0;
  std::string category;
  double weight = 0;
  std::string unit;
  bool allow_backorder = false;
};

// Every member is optional: an absent or null member leaves the stored value alone.
struct UpdateProductRequest {
  std::optional<std::string> name, sku, description;
  std::optional<money::Money> price, cost_price;
  std::optional<int64_t> stock_quantity, low_stock_threshold;
  std::optional<std::string> category;
  std::optional<double> weight;
  std::optional<std::string> unit;
  std::optional<bool> allow_backorder, is_active;
};

// PATCH /inventory/:productId: either the new level (quantity) or a signed change of it
// (adjustment), with an optional reason and note for the ledger.
struct UpdateStockRequest {
  std::optional<int64_t> quantity, adjustment;
  std::string reason, note;
};

// Which movements a stock history shows. after (a movement id, the previous page's
// next_cursor) starts the page below it; page counts from 1 and is used only without after.
struct MovementFilter {
  std::optional<std::string> product_id, order_id, reason;
  std::optional<timeutil::Time> from, to;       // from inclusive, to exclusive
  std::optional<std::string> from_day, to_day;  // "YYYY-MM-DD": the store's days, both included
  std::optional<int64_t> after;
  int64_t page = 1, page_size = 20;

  // Reads page, page_size, after, reason, from, to and order_id from a query string. Fails on a
  // value that is not of its form; from and to take RFC 3339 times, or dates: the store's own
  // days (from the start of `from`, to the end of `to`).
  static Result<MovementFilter> FromQuery(std::string_view raw_query);
};

// Filters of the invoice list.
struct InvoiceFilter {
  std::optional<std::string> kind, order_id;
  std::optional<std::string> from, to;  // "YYYY-MM-DD": the store's local days, both inclusive
  int64_t page = 1, page_size = 20;

  // Reads page, page_size, kind, order_id, from and to from a query string; fails on a value that
  // is not of its form.
  static Result<InvoiceFilter> FromQuery(std::string_view raw_query);
};

// The period of a report: the store's local days from..to, both inclusive.
struct ReportQuery {
  static constexpr int64_t kMaxDays = int64_t{3} * 366;  // at most three years
  std::string from, to;                                  // "YYYY-MM-DD"
  std::string interval = "day";                          // day | week | month
  bool compare_previous = false;                         // compare=previous
  int64_t limit = 10;                                    // rows of each product ranking, 1-100

  // Reads from and to (required), interval, compare and limit; fails on a missing or malformed
  // value, a `to` before `from`, or a period longer than kMaxDays.
  static Result<ReportQuery> FromQuery(std::string_view raw_query);
  // The period of equal length that ends the day before this one starts.
  [[nodiscard]] ReportQuery Previous() const;
};

// How a catalogue import applies its file: dry_run writes nothing; atomic writes nothing unless
// every row is valid; set_stock lets the file's stock_quantity replace the stock of products
// that exist (without it, an old export read back would undo the sales made since).
struct ImportOptions {
  bool dry_run = false, atomic = false, set_stock = false;
};

struct CreateOrderItem {
  std::string product_id;
  int64_t quantity = 0;
  money::Money unit_price, discount;
};

struct CreateOrderRequest {
  std::string customer_name, customer_email, customer_phone, customer_address;
  std::optional<std::vector<CreateOrderItem>> items;
  std::string notes, source;
  double tax_rate = 0;
};

BOOST_DESCRIBE_STRUCT(RegisterRequest, (), (email, password, first_name, last_name, phone))
BOOST_DESCRIBE_STRUCT(LoginRequest, (), (email, password, store_id))
BOOST_DESCRIBE_STRUCT(UpdateProfileRequest, (), (first_name, last_name, phone, avatar))
BOOST_DESCRIBE_STRUCT(ChangePasswordRequest, (), (current_password, new_password))
BOOST_DESCRIBE_STRUCT(SetupStoreRequest, (), (name, description, currency, timezone))
BOOST_DESCRIBE_STRUCT(UpdateStoreRequest, (),
                      (name, description, currency, timezone, contact_email, contact_phone, address,
                       tax_rate, logo))
BOOST_DESCRIBE_STRUCT(UpdateSettingsRequest, (),
                      (currency, timezone, tax_rate, contact_email, contact_phone,
                       email_notifications))
BOOST_DESCRIBE_STRUCT(CreateProductRequest, (),
                      (name, sku, description, price, cost_price, stock_quantity,
                       low_stock_threshold, category, weight, unit, allow_backorder))
BOOST_DESCRIBE_STRUCT(UpdateProductRequest, (),
                      (name, sku, description, price, cost_price, stock_quantity,
                       low_stock_threshold, category, weight, unit, allow_backorder, is_active))
BOOST_DESCRIBE_STRUCT(UpdateStockRequest, (), (quantity, adjustment, reason, note))
BOOST_DESCRIBE_STRUCT(CreateOrderItem, (), (product_id, quantity, unit_price, discount))
BOOST_DESCRIBE_STRUCT(CreateOrderRequest, (),
                      (customer_name, customer_email, customer_phone, customer_address, items,
                       notes, source, tax_rate))

struct PaginationParams {
  int64_t page = 0, page_size = 0;
  std::string sort_by, sort_dir, search;

  // Reads page, page_size, sort_by, sort_dir and search from a query string (the first value
  // of a repeated key; an empty value is 0). Fails when page or page_size is not a whole number
  // within 64 bits.
  static Result<PaginationParams> FromQuery(std::string_view raw_query);
};

}  // namespace ports

// Rules follow the column widths, so a value that passes always fits.
template <>
struct record::Traits<ports::RegisterRequest> {
  static constexpr std::string_view kName = "RegisterRequest";
  static constexpr Member kMembers[] = {
      {.name = "email", .rules = "required,email"},
      {.name = "password", .rules = "required,min=8"},
      {.name = "first_name", .rules = "max=100,oneline"},
      {.name = "last_name", .rules = "max=100,oneline"},
      {.name = "phone", .rules = "max=20,oneline"},
  };
};
template <>
struct record::Traits<ports::LoginRequest> {
  static constexpr std::string_view kName = "LoginRequest";
  static constexpr Member kMembers[] = {
      {.name = "email", .rules = "required,email"},
      {.name = "password", .rules = "required"},
      {.name = "store_id", .flags = kUUID, .field = "StoreID"},
  };
};
template <>
struct record::Traits<ports::UpdateProfileRequest> {
  static constexpr std::string_view kName = "UpdateProfileRequest";
  static constexpr Member kMembers[] = {
      {.name = "first_name", .rules = "max=100,oneline"},
      {.name = "last_name", .rules = "max=100,oneline"},
      {.name = "phone", .rules = "max=20,oneline"},
      {.name = "avatar", .rules = "max=500,oneline"},
  };
};
template <>
struct record::Traits<ports::ChangePasswordRequest> {
  static constexpr std::string_view kName = "ChangePasswordRequest";
  static constexpr Member kMembers[] = {
      {.name = "current_password", .rules = "required"},
      {.name = "new_password", .rules = "required,min=8"},
  };
};
template <>
struct record::Traits<ports::SetupStoreRequest> {
  static constexpr std::string_view kName = "SetupStoreRequest";
  static constexpr Member kMembers[] = {
      {.name = "name", .rules = "required,min=2,max=255,oneline"},
      {.name = "description", .rules = "max=10000"},
      {.name = "currency", .rules = "required,len=3,iso4217"},
      {.name = "timezone", .rules = "max=50,oneline"},
  };
};
template <>
struct record::Traits<ports::UpdateStoreRequest> {
  static constexpr std::string_view kName = "UpdateStoreRequest";
  static constexpr Member kMembers[] = {
      {.name = "name", .rules = "max=255,oneline"},
      {.name = "description", .rules = "max=10000"},
      {.name = "currency", .rules = "max=3,iso4217"},
      {.name = "timezone", .rules = "max=50,oneline"},
      {.name = "contact_email", .rules = "max=255,oneline"},
      {.name = "contact_phone", .rules = "max=20,oneline"},
      {.name = "logo", .rules = "max=500,oneline"},
  };
};
template <>
struct record::Traits<ports::UpdateSettingsRequest> {
  static constexpr std::string_view kName = "UpdateSettingsRequest";
  static constexpr Member kMembers[] = {
      {.name = "currency", .rules = "max=3,iso4217"},
      {.name = "timezone", .rules = "max=50,oneline"},
      {.name = "contact_email", .rules = "max=255,oneline"},
      {.name = "contact_phone", .rules = "max=20,oneline"},
      {.name = "tax_rate", .rules = "min=0,max=100"},
  };
};
// A product's limits, the same for a creation and an update (where every member may be left
// out): texts sized to their columns (a description to 10,000 characters), amounts above zero
// (a cost at least zero) and within decimal(12,2), counts and weights at least zero, a weight
// within decimal(10,3).
namespace ports {
inline constexpr record::Member kProductLimits[] = {
    {.name = "name", .rules = "required,min=1,max=255,oneline"},
    {.name = "sku", .rules = "max=100,oneline", .field = "SKU"},
    {.name = "description", .rules = "max=10000"},
    {.name = "price", .rules = "required,gt=0,max=9999999999.99"},
    {.name = "cost_price", .rules = "min=0,max=9999999999.99"},
    {.name = "stock_quantity", .rules = "min=0"},
    {.name = "low_stock_threshold", .rules = "min=0"},
    {.name = "category", .rules = "max=100,oneline"},
    {.name = "weight", .rules = "min=0,max=9999999.999"},
    {.name = "unit", .rules = "max=20,oneline"},
};
}  // namespace ports
template <>
struct record::Traits<ports::CreateProductRequest> {
  static constexpr std::string_view kName = "CreateProductRequest";
  static constexpr auto kMembers = std::to_array(ports::kProductLimits);
};
template <>
struct record::Traits<ports::UpdateProductRequest> {
  static constexpr std::string_view kName = "UpdateProductRequest";
  static constexpr auto kMembers = record::WithoutRequired(std::to_array(ports::kProductLimits));
};
template <>
struct record::Traits<ports::UpdateStockRequest> {
  static constexpr Member kMembers[] = {
      {.name = "quantity", .rules = "min=0"},
      {.name = "reason", .rules = "max=20,oneline"},
      {.name = "note", .rules = "max=2000"},
  };
};
template <>
struct record::Traits<ports::CreateOrderItem> {
  static constexpr std::string_view kName = "CreateOrderItem";
  static constexpr Member kMembers[] = {
      {.name = "product_id", .flags = kUUID, .rules = "required", .field = "ProductID"},
      {.name = "quantity", .rules = "required,gt=0,max=1000000"},
      {.name = "unit_price", .rules = "required,gt=0,max=9999999999.99"},
      {.name = "discount", .rules = "min=0"},
  };
};
template <>
struct record::Traits<ports::CreateOrderRequest> {
  static constexpr std::string_view kName = "CreateOrderRequest";
  static constexpr Member kMembers[] = {
      {.name = "customer_name", .rules = "required,min=1,max=255,oneline"},
      {.name = "customer_email", .rules = "max=255,oneline"},
      {.name = "customer_phone", .rules = "max=20,oneline"},
      {.name = "customer_address", .rules = "max=1000"},
      {.name = "items", .rules = "required,min=1,max=100,dive"},
      {.name = "notes", .rules = "max=2000"},
      {.name = "source", .rules = "max=50,oneline"},
      {.name = "tax_rate", .rules = "min=0,max=100"},
  };
};
