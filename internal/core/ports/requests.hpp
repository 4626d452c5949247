#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/json/binder.hpp"

// Request records of the service contracts, with their members' JSON keys and rules.
namespace ports {

struct RegisterRequest {
  std::string Email, Password, FirstName, LastName, Phone;
  static const json::Fields<RegisterRequest>& Schema();
};

struct LoginRequest {
  std::string Email, Password;
  static const json::Fields<LoginRequest>& Schema();
};

struct UpdateProfileRequest {
  std::string FirstName, LastName, Phone, Avatar;
  static const json::Fields<UpdateProfileRequest>& Schema();
};

struct ChangePasswordRequest {
  std::string CurrentPassword, NewPassword;
  static const json::Fields<ChangePasswordRequest>& Schema();
};

struct SetupStoreRequest {
  std::string Name, Description, Currency, Timezone;
  static const json::Fields<SetupStoreRequest>& Schema();
};

struct UpdateStoreRequest {
  std::string Name, Description, Currency, Timezone, ContactEmail, ContactPhone, Address;
  double TaxRate = 0;
  std::string Logo;
  static const json::Fields<UpdateStoreRequest>& Schema();
};

struct UpdateSettingsRequest {
  std::string Currency, Timezone;
  double TaxRate = 0;
  std::string ContactEmail, ContactPhone;
  bool EmailNotifications = false;
  static const json::Fields<UpdateSettingsRequest>& Schema();
};

struct CreateProductRequest {
  std::string Name, SKU, Description;
  money::Money Price, CostPrice;
  int64_t StockQuantity = 0, LowStockThreshold = 0;
  std::string Category;
  double Weight = 0;
  std::string Unit;
  bool AllowBackorder = false;
  static const json::Fields<CreateProductRequest>& Schema();
};

// Every member is optional: an absent or null member leaves the stored value alone.
struct UpdateProductRequest {
  std::optional<std::string> Name, SKU, Description;
  std::optional<money::Money> Price, CostPrice;
  std::optional<int64_t> StockQuantity, LowStockThreshold;
  std::optional<std::string> Category;
  std::optional<double> Weight;
  std::optional<std::string> Unit;
  std::optional<bool> AllowBackorder, IsActive;
  static const json::Fields<UpdateProductRequest>& Schema();
};

struct CreateOrderItem {
  std::string ProductID;
  int64_t Quantity = 0;
  money::Money UnitPrice, Discount;
  static const json::Fields<CreateOrderItem>& Schema();
};

struct CreateOrderRequest {
  std::string CustomerName, CustomerEmail, CustomerPhone, CustomerAddress;
  std::optional<std::vector<CreateOrderItem>> Items;
  std::string Notes, Source;
  double TaxRate = 0;
  static const json::Fields<CreateOrderRequest>& Schema();
};

struct PaginationParams {
  int64_t Page = 0, PageSize = 0;
  std::string SortBy, SortDir, Search;

  // Reads page, page_size, sort_by, sort_dir and search from a query string (the first value
  // of a repeated key; an empty value is 0). Fails when page or page_size is not a whole number
  // within 64 bits.
  static Result<PaginationParams> FromQuery(std::string_view rawQuery);
};

}  // namespace ports
