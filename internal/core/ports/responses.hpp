#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/domain/models.hpp"

// Response records of the service contracts, with their JSON forms.
namespace ports {

struct LoginResponse {
  std::optional<domain::User> User;  // none: null
  std::string AccessToken, RefreshToken;
  int64_t ExpiresIn = 0;
};

struct SettingsResponse {
  std::string Currency, Timezone;
  double TaxRate = 0;
  std::string ContactEmail, ContactPhone;
  bool EmailNotifications = false;
};

struct SalesChartData {
  std::string Date;  // YYYY-MM-DD
  money::Money Amount;
  int64_t OrderCount = 0;
};

struct DashboardMetrics {
  money::Money TotalSalesToday, TotalSalesThisMonth;
  int64_t TotalOrdersToday = 0, TotalOrdersThisMonth = 0, LowStockItems = 0, PendingPayments = 0,
          TotalProducts = 0, TotalCustomers = 0;
  std::optional<std::vector<SalesChartData>> SalesTrend;
};

struct ProductSalesData {
  std::string ProductID, ProductName;
  int64_t QuantitySold = 0;
  money::Money Revenue;
};

struct InventoryAnalytics {
  int64_t TotalProducts = 0;
  money::Money TotalStockValue;
  int64_t LowStockCount = 0, OutOfStockCount = 0;
  std::optional<std::vector<ProductSalesData>> TopSellingProducts;
};

// Figures passed from the order queries to the analytics service; no JSON form.
struct OrderStats {
  money::Money TotalSalesToday, TotalSalesThisMonth;
  int64_t TotalOrdersToday = 0, TotalOrdersThisMonth = 0, PendingPayments = 0;
};

// One row of the daily sales query.
struct SalesData {
  std::string Date;  // the calendar day, YYYY-MM-DD
  money::Money Amount;
  int64_t OrderCount = 0;
};

// A page of records: data holds the records' JSON (an array).
struct PaginatedResponse {
  std::string DataJSON = "[]";
  int64_t Total = 0, Page = 0, PageSize = 0, TotalPages = 0;
};

void WriteJSON(json::Writer& w, const LoginResponse& v);
void WriteJSON(json::Writer& w, const SettingsResponse& v);
void WriteJSON(json::Writer& w, const SalesChartData& v);
void WriteJSON(json::Writer& w, const DashboardMetrics& v);
void WriteJSON(json::Writer& w, const ProductSalesData& v);
void WriteJSON(json::Writer& w, const InventoryAnalytics& v);
void WriteJSON(json::Writer& w, const PaginatedResponse& v);

}  // namespace ports
