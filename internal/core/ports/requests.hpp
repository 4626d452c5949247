#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/json/binder.hpp"

// Request records of the service contracts, with their members' JSON keys and rules.
namespace ports {

struct RegisterRequest {
  std::string email, password, first_name, last_name, phone;
  static const json::Fields<RegisterRequest>& Schema();
};

struct LoginRequest {
  std::string email, password;
  static const json::Fields<LoginRequest>& Schema();
};

struct UpdateProfileRequest {
  std::string first_name, last_name, phone, avatar;
  static const json::Fields<UpdateProfileRequest>& Schema();
};

struct ChangePasswordRequest {
  std::string current_password, new_password;
  static const json::Fields<ChangePasswordRequest>& Schema();
};

struct SetupStoreRequest {
  std::string name, description, currency, timezone;
  static const json::Fields<SetupStoreRequest>& Schema();
};

struct UpdateStoreRequest {
  std::string name, description, currency, timezone, contact_email, contact_phone, address;
  double tax_rate = 0;
  std::string logo;
  static const json::Fields<UpdateStoreRequest>& Schema();
};

struct UpdateSettingsRequest {
  std::string currency, timezone;
  double tax_rate = 0;
  std::string contact_email, contact_phone;
  bool email_notifications = false;
  static const json::Fields<UpdateSettingsRequest>& Schema();
};

struct CreateProductRequest {
  std::string name, sku, description;
  money::Money price, cost_price;
  int64_t stock_quantity = 0, low_stock_threshold = 0;
  std::string category;
  double weight = 0;
  std::string unit;
  bool allow_backorder = false;
  static const json::Fields<CreateProductRequest>& Schema();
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
  static const json::Fields<UpdateProductRequest>& Schema();
};

struct CreateOrderItem {
  std::string product_id;
  int64_t quantity = 0;
  money::Money unit_price, discount;
  static const json::Fields<CreateOrderItem>& Schema();
};

struct CreateOrderRequest {
  std::string customer_name, customer_email, customer_phone, customer_address;
  std::optional<std::vector<CreateOrderItem>> items;
  std::string notes, source;
  double tax_rate = 0;
  static const json::Fields<CreateOrderRequest>& Schema();
};

struct PaginationParams {
  int64_t page = 0, page_size = 0;
  std::string sort_by, sort_dir, search;

  // Reads page, page_size, sort_by, sort_dir and search from a query string (the first value
  // of a repeated key; an empty value is 0). Fails when page or page_size is not a whole number
  // within 64 bits.
  static Result<PaginationParams> FromQuery(std::string_view raw_query);
};

}  // namespace ports
