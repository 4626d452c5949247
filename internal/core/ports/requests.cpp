#include "internal/core/ports/requests.hpp"

#include <cerrno>
#include <cstdlib>

#include "pkg/http/query.hpp"

namespace ports {

using json::Gt;
using json::Len;
using json::Max;
using json::Min;
using json::Required;

const json::Fields<RegisterRequest>& RegisterRequest::Schema() {
  using R = RegisterRequest;
  static const auto f = json::Fields<R>("RegisterRequest")
                            .Text("email", "Email", &R::Email, {Required(), json::Email()})
                            .Text("password", "Password", &R::Password, {Required(), Min(8)})
                            .Text("first_name", "FirstName", &R::FirstName, {Max(100)})
                            .Text("last_name", "LastName", &R::LastName, {Max(100)})
                            .Text("phone", "Phone", &R::Phone, {Max(20)});
  return f;
}

const json::Fields<LoginRequest>& LoginRequest::Schema() {
  using R = LoginRequest;
  static const auto f = json::Fields<R>("LoginRequest")
                            .Text("email", "Email", &R::Email, {Required(), json::Email()})
                            .Text("password", "Password", &R::Password, {Required()});
  return f;
}

const json::Fields<UpdateProfileRequest>& UpdateProfileRequest::Schema() {
  using R = UpdateProfileRequest;
  static const auto f = json::Fields<R>("UpdateProfileRequest")
                            .Text("first_name", "FirstName", &R::FirstName, {Max(100)})
                            .Text("last_name", "LastName", &R::LastName, {Max(100)})
                            .Text("phone", "Phone", &R::Phone, {Max(20)})
                            .Text("avatar", "Avatar", &R::Avatar, {Max(500)});
  return f;
}

const json::Fields<ChangePasswordRequest>& ChangePasswordRequest::Schema() {
  using R = ChangePasswordRequest;
  static const auto f =
      json::Fields<R>("ChangePasswordRequest")
          .Text("current_password", "CurrentPassword", &R::CurrentPassword, {Required()})
          .Text("new_password", "NewPassword", &R::NewPassword, {Required(), Min(8)});
  return f;
}

const json::Fields<SetupStoreRequest>& SetupStoreRequest::Schema() {
  using R = SetupStoreRequest;
  static const auto f = json::Fields<R>("SetupStoreRequest")
                            .Text("name", "Name", &R::Name, {Required(), Min(2), Max(255)})
                            .Text("description", "Description", &R::Description)
                            .Text("currency", "Currency", &R::Currency, {Required(), Len(3)})
                            .Text("timezone", "Timezone", &R::Timezone, {Max(50)});
  return f;
}

const json::Fields<UpdateStoreRequest>& UpdateStoreRequest::Schema() {
  using R = UpdateStoreRequest;
  static const auto f = json::Fields<R>("UpdateStoreRequest")
                            .Text("name", "Name", &R::Name, {Max(255)})
                            .Text("description", "Description", &R::Description)
                            .Text("currency", "Currency", &R::Currency, {Max(3)})
                            .Text("timezone", "Timezone", &R::Timezone, {Max(50)})
                            .Text("contact_email", "ContactEmail", &R::ContactEmail, {Max(255)})
                            .Text("contact_phone", "ContactPhone", &R::ContactPhone, {Max(20)})
                            .Text("address", "Address", &R::Address)
                            .Number("tax_rate", "TaxRate", &R::TaxRate)
                            .Text("logo", "Logo", &R::Logo, {Max(500)});
  return f;
}

const json::Fields<UpdateSettingsRequest>& UpdateSettingsRequest::Schema() {
  using R = UpdateSettingsRequest;
  static const auto f =
      json::Fields<R>("UpdateSettingsRequest")
          .Text("currency", "Currency", &R::Currency, {Max(3)})
          .Text("timezone", "Timezone", &R::Timezone, {Max(50)})
          .Number("tax_rate", "TaxRate", &R::TaxRate)
          .Text("contact_email", "ContactEmail", &R::ContactEmail, {Max(255)})
          .Text("contact_phone", "ContactPhone", &R::ContactPhone, {Max(20)})
          .Bool("email_notifications", "EmailNotifications", &R::EmailNotifications);
  return f;
}

const json::Fields<CreateProductRequest>& CreateProductRequest::Schema() {
  using R = CreateProductRequest;
  static const auto f = json::Fields<R>("CreateProductRequest")
                            .Text("name", "Name", &R::Name, {Required(), Min(1), Max(255)})
                            .Text("sku", "SKU", &R::SKU, {Max(100)})
                            .Text("description", "Description", &R::Description)
                            .Amount("price", "Price", &R::Price, {Required(), Gt(0)})
                            .Amount("cost_price", "CostPrice", &R::CostPrice)
                            .Int("stock_quantity", "StockQuantity", &R::StockQuantity)
                            .Int("low_stock_threshold", "LowStockThreshold", &R::LowStockThreshold)
                            .Text("category", "Category", &R::Category, {Max(100)})
                            .Number("weight", "Weight", &R::Weight)
                            .Text("unit", "Unit", &R::Unit, {Max(20)})
                            .Bool("allow_backorder", "AllowBackorder", &R::AllowBackorder);
  return f;
}

const json::Fields<UpdateProductRequest>& UpdateProductRequest::Schema() {
  using R = UpdateProductRequest;
  static const auto f =
      json::Fields<R>("UpdateProductRequest")
          .OptText("name", "Name", &R::Name)
          .OptText("sku", "SKU", &R::SKU)
          .OptText("description", "Description", &R::Description)
          .OptAmount("price", "Price", &R::Price)
          .OptAmount("cost_price", "CostPrice", &R::CostPrice)
          .OptInt("stock_quantity", "StockQuantity", &R::StockQuantity)
          .OptInt("low_stock_threshold", "LowStockThreshold", &R::LowStockThreshold)
          .OptText("category", "Category", &R::Category)
          .OptNumber("weight", "Weight", &R::Weight)
          .OptText("unit", "Unit", &R::Unit)
          .OptBool("allow_backorder", "AllowBackorder", &R::AllowBackorder)
          .OptBool("is_active", "IsActive", &R::IsActive);
  return f;
}

const json::Fields<CreateOrderItem>& CreateOrderItem::Schema() {
  using R = CreateOrderItem;
  static const auto f = json::Fields<R>("CreateOrderItem")
                            .UUID("product_id", "ProductID", &R::ProductID, {Required()})
                            .Int("quantity", "Quantity", &R::Quantity, {Required(), Gt(0)})
                            .Amount("unit_price", "UnitPrice", &R::UnitPrice, {Required(), Gt(0)})
                            .Amount("discount", "Discount", &R::Discount);
  return f;
}

const json::Fields<CreateOrderRequest>& CreateOrderRequest::Schema() {
  using R = CreateOrderRequest;
  static const auto f =
      json::Fields<R>("CreateOrderRequest")
          .Text("customer_name", "CustomerName", &R::CustomerName, {Required(), Min(1), Max(255)})
          .Text("customer_email", "CustomerEmail", &R::CustomerEmail, {Max(255)})
          .Text("customer_phone", "CustomerPhone", &R::CustomerPhone, {Max(20)})
          .Text("customer_address", "CustomerAddress", &R::CustomerAddress)
          .List("items", "Items", &R::Items, {Required(), Min(1)}, true)
          .Text("notes", "Notes", &R::Notes)
          .Text("source", "Source", &R::Source, {Max(50)})
          .Number("tax_rate", "TaxRate", &R::TaxRate);
  return f;
}

Result<PaginationParams> PaginationParams::FromQuery(std::string_view rawQuery) {
  PaginationParams p;
  auto integer = [&](const char* key, int64_t& out) -> Result<> {
    const auto v = http::QueryValue(rawQuery, key);
    if (!v || v->empty())
      return {};
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(v->c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v->front() == ' ' || v->front() == '\t') {
      return Fail("strconv.ParseInt: parsing \"" + *v +
                  "\": " + (errno == ERANGE ? "value out of range" : "invalid syntax"));
    }
    out = n;
    return {};
  };
  if (auto r = integer("page", p.Page); !r)
    return Fail(r.error());
  if (auto r = integer("page_size", p.PageSize); !r)
    return Fail(r.error());
  p.SortBy = http::QueryValue(rawQuery, "sort_by").value_or("");
  p.SortDir = http::QueryValue(rawQuery, "sort_dir").value_or("");
  p.Search = http::QueryValue(rawQuery, "search").value_or("");
  return p;
}

}  // namespace ports
