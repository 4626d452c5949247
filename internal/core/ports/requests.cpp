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
  static const auto kF = json::Fields<R>("RegisterRequest")
                             .Text("email", "Email", &R::email, {Required(), json::Email()})
                             .Text("password", "Password", &R::password, {Required(), Min(8)})
                             .Text("first_name", "FirstName", &R::first_name, {Max(100)})
                             .Text("last_name", "LastName", &R::last_name, {Max(100)})
                             .Text("phone", "Phone", &R::phone, {Max(20)});
  return kF;
}

const json::Fields<LoginRequest>& LoginRequest::Schema() {
  using R = LoginRequest;
  static const auto kF = json::Fields<R>("LoginRequest")
                             .Text("email", "Email", &R::email, {Required(), json::Email()})
                             .Text("password", "Password", &R::password, {Required()});
  return kF;
}

const json::Fields<UpdateProfileRequest>& UpdateProfileRequest::Schema() {
  using R = UpdateProfileRequest;
  static const auto kF = json::Fields<R>("UpdateProfileRequest")
                             .Text("first_name", "FirstName", &R::first_name, {Max(100)})
                             .Text("last_name", "LastName", &R::last_name, {Max(100)})
                             .Text("phone", "Phone", &R::phone, {Max(20)})
                             .Text("avatar", "Avatar", &R::avatar, {Max(500)});
  return kF;
}

const json::Fields<ChangePasswordRequest>& ChangePasswordRequest::Schema() {
  using R = ChangePasswordRequest;
  static const auto kF =
      json::Fields<R>("ChangePasswordRequest")
          .Text("current_password", "CurrentPassword", &R::current_password, {Required()})
          .Text("new_password", "NewPassword", &R::new_password, {Required(), Min(8)});
  return kF;
}

const json::Fields<SetupStoreRequest>& SetupStoreRequest::Schema() {
  using R = SetupStoreRequest;
  static const auto kF = json::Fields<R>("SetupStoreRequest")
                             .Text("name", "Name", &R::name, {Required(), Min(2), Max(255)})
                             .Text("description", "Description", &R::description)
                             .Text("currency", "Currency", &R::currency, {Required(), Len(3)})
                             .Text("timezone", "Timezone", &R::timezone, {Max(50)});
  return kF;
}

const json::Fields<UpdateStoreRequest>& UpdateStoreRequest::Schema() {
  using R = UpdateStoreRequest;
  static const auto kF = json::Fields<R>("UpdateStoreRequest")
                             .Text("name", "Name", &R::name, {Max(255)})
                             .Text("description", "Description", &R::description)
                             .Text("currency", "Currency", &R::currency, {Max(3)})
                             .Text("timezone", "Timezone", &R::timezone, {Max(50)})
                             .Text("contact_email", "ContactEmail", &R::contact_email, {Max(255)})
                             .Text("contact_phone", "ContactPhone", &R::contact_phone, {Max(20)})
                             .Text("address", "Address", &R::address)
                             .Number("tax_rate", "TaxRate", &R::tax_rate)
                             .Text("logo", "Logo", &R::logo, {Max(500)});
  return kF;
}

const json::Fields<UpdateSettingsRequest>& UpdateSettingsRequest::Schema() {
  using R = UpdateSettingsRequest;
  static const auto kF =
      json::Fields<R>("UpdateSettingsRequest")
          .Text("currency", "Currency", &R::currency, {Max(3)})
          .Text("timezone", "Timezone", &R::timezone, {Max(50)})
          .Number("tax_rate", "TaxRate", &R::tax_rate)
          .Text("contact_email", "ContactEmail", &R::contact_email, {Max(255)})
          .Text("contact_phone", "ContactPhone", &R::contact_phone, {Max(20)})
          .Bool("email_notifications", "EmailNotifications", &R::email_notifications);
  return kF;
}

const json::Fields<CreateProductRequest>& CreateProductRequest::Schema() {
  using R = CreateProductRequest;
  static const auto kF =
      json::Fields<R>("CreateProductRequest")
          .Text("name", "Name", &R::name, {Required(), Min(1), Max(255)})
          .Text("sku", "SKU", &R::sku, {Max(100)})
          .Text("description", "Description", &R::description)
          .Amount("price", "Price", &R::price, {Required(), Gt(0)})
          .Amount("cost_price", "CostPrice", &R::cost_price)
          .Int("stock_quantity", "StockQuantity", &R::stock_quantity)
          .Int("low_stock_threshold", "LowStockThreshold", &R::low_stock_threshold)
          .Text("category", "Category", &R::category, {Max(100)})
          .Number("weight", "Weight", &R::weight)
          .Text("unit", "Unit", &R::unit, {Max(20)})
          .Bool("allow_backorder", "AllowBackorder", &R::allow_backorder);
  return kF;
}

const json::Fields<UpdateProductRequest>& UpdateProductRequest::Schema() {
  using R = UpdateProductRequest;
  static const auto kF =
      json::Fields<R>("UpdateProductRequest")
          .OptText("name", "Name", &R::name)
          .OptText("sku", "SKU", &R::sku)
          .OptText("description", "Description", &R::description)
          .OptAmount("price", "Price", &R::price)
          .OptAmount("cost_price", "CostPrice", &R::cost_price)
          .OptInt("stock_quantity", "StockQuantity", &R::stock_quantity)
          .OptInt("low_stock_threshold", "LowStockThreshold", &R::low_stock_threshold)
          .OptText("category", "Category", &R::category)
          .OptNumber("weight", "Weight", &R::weight)
          .OptText("unit", "Unit", &R::unit)
          .OptBool("allow_backorder", "AllowBackorder", &R::allow_backorder)
          .OptBool("is_active", "IsActive", &R::is_active);
  return kF;
}

const json::Fields<CreateOrderItem>& CreateOrderItem::Schema() {
  using R = CreateOrderItem;
  static const auto kF = json::Fields<R>("CreateOrderItem")
                             .UUID("product_id", "ProductID", &R::product_id, {Required()})
                             .Int("quantity", "Quantity", &R::quantity, {Required(), Gt(0)})
                             .Amount("unit_price", "UnitPrice", &R::unit_price, {Required(), Gt(0)})
                             .Amount("discount", "Discount", &R::discount);
  return kF;
}

const json::Fields<CreateOrderRequest>& CreateOrderRequest::Schema() {
  using R = CreateOrderRequest;
  static const auto kF =
      json::Fields<R>("CreateOrderRequest")
          .Text("customer_name", "CustomerName", &R::customer_name, {Required(), Min(1), Max(255)})
          .Text("customer_email", "CustomerEmail", &R::customer_email, {Max(255)})
          .Text("customer_phone", "CustomerPhone", &R::customer_phone, {Max(20)})
          .Text("customer_address", "CustomerAddress", &R::customer_address)
          .List("items", "Items", &R::items, {Required(), Min(1)}, true)
          .Text("notes", "Notes", &R::notes)
          .Text("source", "Source", &R::source, {Max(50)})
          .Number("tax_rate", "TaxRate", &R::tax_rate);
  return kF;
}

Result<PaginationParams> PaginationParams::FromQuery(std::string_view raw_query) {
  PaginationParams p;
  auto integer = [&](const char* key, int64_t& out) -> Result<> {
    const auto v = http::QueryValue(raw_query, key);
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
  if (auto r = integer("page", p.page); !r)
    return Fail(r.error());
  if (auto r = integer("page_size", p.page_size); !r)
    return Fail(r.error());
  p.sort_by = http::QueryValue(raw_query, "sort_by").value_or("");
  p.sort_dir = http::QueryValue(raw_query, "sort_dir").value_or("");
  p.search = http::QueryValue(raw_query, "search").value_or("");
  return p;
}

}  // namespace ports
