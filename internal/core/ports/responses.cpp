#include "internal/core/ports/responses.hpp"

namespace ports {

void WriteJSON(json::Writer& w, const LoginResponse& v) {
  w.BeginObject().Key("user");
  if (v.User) {
    domain::WriteJSON(w, *v.User);
  } else {
    w.Null();
  }
  w.Key("access_token")
      .String(v.AccessToken)
      .Key("refresh_token")
      .String(v.RefreshToken)
      .Key("expires_in")
      .Int(v.ExpiresIn)
      .EndObject();
}

void WriteJSON(json::Writer& w, const SettingsResponse& v) {
  w.BeginObject()
      .Key("currency")
      .String(v.Currency)
      .Key("timezone")
      .String(v.Timezone)
      .Key("tax_rate")
      .Double(v.TaxRate)
      .Key("contact_email")
      .String(v.ContactEmail)
      .Key("contact_phone")
      .String(v.ContactPhone)
      .Key("email_notifications")
      .Bool(v.EmailNotifications)
      .EndObject();
}

void WriteJSON(json::Writer& w, const SalesChartData& v) {
  w.BeginObject()
      .Key("date")
      .String(v.Date)
      .Key("amount")
      .Amount(v.Amount)
      .Key("order_count")
      .Int(v.OrderCount)
      .EndObject();
}

void WriteJSON(json::Writer& w, const DashboardMetrics& v) {
  w.BeginObject()
      .Key("total_sales_today")
      .Amount(v.TotalSalesToday)
      .Key("total_sales_this_month")
      .Amount(v.TotalSalesThisMonth)
      .Key("total_orders_today")
      .Int(v.TotalOrdersToday)
      .Key("total_orders_this_month")
      .Int(v.TotalOrdersThisMonth)
      .Key("low_stock_items")
      .Int(v.LowStockItems)
      .Key("pending_payments")
      .Int(v.PendingPayments)
      .Key("total_products")
      .Int(v.TotalProducts)
      .Key("total_customers")
      .Int(v.TotalCustomers)
      .Key("sales_trend");
  domain::WriteList(w, v.SalesTrend);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const ProductSalesData& v) {
  w.BeginObject()
      .Key("product_id")
      .String(v.ProductID)
      .Key("product_name")
      .String(v.ProductName)
      .Key("quantity_sold")
      .Int(v.QuantitySold)
      .Key("revenue")
      .Amount(v.Revenue)
      .EndObject();
}

void WriteJSON(json::Writer& w, const InventoryAnalytics& v) {
  w.BeginObject()
      .Key("total_products")
      .Int(v.TotalProducts)
      .Key("total_stock_value")
      .Amount(v.TotalStockValue)
      .Key("low_stock_count")
      .Int(v.LowStockCount)
      .Key("out_of_stock_count")
      .Int(v.OutOfStockCount)
      .Key("top_selling_products");
  domain::WriteList(w, v.TopSellingProducts);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const PaginatedResponse& v) {
  w.BeginObject()
      .Key("data")
      .Raw(v.DataJSON)
      .Key("total")
      .Int(v.Total)
      .Key("page")
      .Int(v.Page)
      .Key("page_size")
      .Int(v.PageSize)
      .Key("total_pages")
      .Int(v.TotalPages)
      .EndObject();
}

}  // namespace ports
