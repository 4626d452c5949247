/*
 * Turns response records into JSON objects by hand, one overload per record, each writing into a
 * Writer that the caller owns and passes by reference. Keys are literals and come out in the order
 * of the calls, so renaming a struct member leaves the JSON key as it was. The writer carries the
 * position between calls: each Key must be followed by exactly one value, and each BeginObject by
 * its EndObject.
 */
#include "internal/core/ports/responses.hpp"

namespace ports {

void WriteJSON(json::Writer& w, const LoginResponse& v) {
  w.BeginObject().Key("user");
  // The key is already out, so both branches must write one value: a login without a user begins
  // {"user":null,"access_token":...
  if (v.user) {
    domain::WriteJSON(w, *v.user);
  } else {
    w.Null();
  }
  w.Key("access_token")
      .String(v.access_token)
      .Key("refresh_token")
      .String(v.refresh_token)
      .Key("expires_in")
      .Int(v.expires_in)
      .EndObject();
}

void WriteJSON(json::Writer& w, const SettingsResponse& v) {
  w.BeginObject()
      .Key("currency")
      .String(v.currency)
      .Key("timezone")
      .String(v.timezone)
      .Key("tax_rate")
      .Double(v.tax_rate)
      .Key("contact_email")
      .String(v.contact_email)
      .Key("contact_phone")
      .String(v.contact_phone)
      .Key("email_notifications")
      .Bool(v.email_notifications)
      .EndObject();
}

// The amount is a money::Money and goes through Amount; the count is a plain integer.
void WriteJSON(json::Writer& w, const SalesChartData& v) {
  w.BeginObject()
      .Key("date")
      .String(v.date)
      .Key("amount")
      .Amount(v.amount)
      .Key("order_count")
      .Int(v.order_count)
      .EndObject();
}

void WriteJSON(json::Writer& w, const DashboardMetrics& v) {
  w.BeginObject()
      .Key("total_sales_today")
      .Amount(v.total_sales_today)
      .Key("total_sales_this_month")
      .Amount(v.total_sales_this_month)
      .Key("total_orders_today")
      .Int(v.total_orders_today)
      .Key("total_orders_this_month")
      .Int(v.total_orders_this_month)
      .Key("low_stock_items")
      .Int(v.low_stock_items)
      .Key("pending_payments")
      .Int(v.pending_payments)
      .Key("total_products")
      .Int(v.total_products)
      .Key("total_customers")
      .Int(v.total_customers)
      .Key("sales_trend");
  // The chain above stops after its key because WriteList is a free function taking the writer;
  // this list is that key's value, so nothing may be written in between.
  domain::WriteList(w, v.sales_trend);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const ProductSalesData& v) {
  w.BeginObject()
      .Key("product_id")
      .String(v.product_id)
      .Key("product_name")
      .String(v.product_name)
      .Key("quantity_sold")
      .Int(v.quantity_sold)
      .Key("revenue")
      .Amount(v.revenue)
      .EndObject();
}

void WriteJSON(json::Writer& w, const InventoryAnalytics& v) {
  w.BeginObject()
      .Key("total_products")
      .Int(v.total_products)
      .Key("total_stock_value")
      .Amount(v.total_stock_value)
      .Key("low_stock_count")
      .Int(v.low_stock_count)
      .Key("out_of_stock_count")
      .Int(v.out_of_stock_count)
      .Key("top_selling_products");
  // Supplies the value for the top_selling_products key left open above, before the object closes.
  domain::WriteList(w, v.top_selling_products);
  w.EndObject();
}

// The records arrive already serialised as an array, so they go in through Raw; String would turn
// them into one quoted text.
void WriteJSON(json::Writer& w, const PaginatedResponse& v) {
  w.BeginObject()
      .Key("data")
      .Raw(v.data_json)
      .Key("total")
      .Int(v.total)
      .Key("page")
      .Int(v.page)
      .Key("page_size")
      .Int(v.page_size)
      .Key("total_pages")
      .Int(v.total_pages)
      .EndObject();
}

}  // namespace ports
