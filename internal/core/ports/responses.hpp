#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/domain/models.hpp"

// Response records of the service contracts, with their JSON forms.
namespace ports {

struct LoginResponse {
  std::optional<domain::UserView> user;  // none: null
  std::string access_token, refresh_token;
  int64_t expires_in = 0;
  // Every store the account belongs to, owned first, then as joined.
  std::vector<domain::StoreMembership> stores;
};

struct SettingsResponse {
  std::string currency, timezone;
  double tax_rate = 0;
  std::string contact_email, contact_phone;
  bool email_notifications = false;
};

struct SalesChartData {
  std::string date;  // YYYY-MM-DD
  money::Money amount;
  int64_t order_count = 0;
};

struct DashboardMetrics {
  money::Money total_sales_today, total_sales_this_month;
  int64_t total_orders_today = 0, total_orders_this_month = 0, low_stock_items = 0,
          pending_payments = 0, total_products = 0, total_customers = 0;
  std::optional<std::vector<SalesChartData>> sales_trend;
  std::string timezone;  // the store's clock, on which today and this month are drawn
};

struct ProductSalesData {
  std::string product_id, product_name;
  int64_t quantity_sold = 0;
  money::Money revenue;
};

struct InventoryAnalytics {
  int64_t total_products = 0;
  money::Money total_stock_value;
  int64_t low_stock_count = 0, out_of_stock_count = 0;
  std::optional<std::vector<ProductSalesData>> top_selling_products;
};

// The sales chart and the zone of the store's clock its days are drawn on; no JSON form (the
// points are the answer, the zone goes in a header).
struct SalesChart {
  std::string timezone;
  std::vector<SalesChartData> points;
};

// The figures of a report period or one of its buckets (the store's local days start..end, both
// inclusive). Sales are orders neither cancelled nor refunded; gross is their subtotal, net the
// gross less discounts, total what their customers were charged (with tax and shipping);
// cancelled_refunded is the total of the orders left out.
struct SalesRow {
  std::string start, end;
  money::Money gross_sales, discounts, tax, net_sales, total, cancelled_refunded;
  int64_t orders = 0, items_sold = 0;
  money::Money average_order_value;
};

// Each figure's change against the previous period in percent, one decimal; null where the
// previous figure was zero.
struct SalesChange {
  std::optional<double> gross_sales, discounts, tax, net_sales, total, cancelled_refunded, orders,
      items_sold, average_order_value;
};

struct SalesComparison {
  SalesRow totals;
  SalesChange change_percent;
};

struct SalesReport {
  std::string timezone, from, to, interval;
  std::vector<SalesRow> buckets;
  SalesRow totals;
  std::optional<SalesComparison> previous;  // with compare=previous
};

struct ProductRank {
  std::optional<std::string> product_id;  // none for a product deleted since
  std::string product_name, sku;
  int64_t quantity_sold = 0;
  money::Money revenue;
};

struct CategoryRank {
  std::string category;  // empty for products without one
  int64_t quantity_sold = 0;
  money::Money revenue;
};

struct ProductReport {
  std::string timezone, from, to;
  std::vector<ProductRank> by_revenue, by_quantity;
  std::vector<CategoryRank> by_category;
};

// A row of a catalogue import that was not applied: its number in the file (the header is row 1),
// the column at fault (empty for the row as a whole) and why.
struct ImportRefusal {
  int64_t row = 0;
  std::string field, reason;
};

// What a catalogue import did, or with dry_run would do: rows whose SKU names a product update
// it (unchanged when every given value is already the stored one), the others create one.
struct ImportReport {
  bool dry_run = false, atomic = false, applied = false;
  int64_t rows = 0, created = 0, updated = 0, unchanged = 0;
  std::vector<ImportRefusal> refused;  // the first kMaxListedRefusals, in row order
  int64_t refused_count = 0;           // every refusal, those past the list's end included
  static constexpr size_t kMaxListedRefusals = 1000;
};

// Figures passed from the order queries to the analytics service; no JSON form.
struct OrderStats {
  money::Money total_sales_today, total_sales_this_month;
  int64_t total_orders_today = 0, total_orders_this_month = 0, pending_payments = 0;
  int64_t products = 0, sold_out = 0;  // the store's active products, those at or below zero
  std::string timezone;
};

// One row of the daily sales query.
struct SalesData {
  std::string date;  // the calendar day, YYYY-MM-DD
  money::Money amount;
  int64_t order_count = 0;
};

// A page of records: data holds the records' JSON (an array).
struct PaginatedResponse {
  std::string data = "[]";
  int64_t total = 0, page = 0, page_size = 0, total_pages = 0;
};

// A page of a stock history. next_cursor, when present, is the after of the next page; total,
// page and total_pages come with numbered pages only (a page below a cursor does not count the
// history).
struct MovementPage {
  std::string data = "[]";
  std::optional<int64_t> total{}, page{};
  int64_t page_size = 0;
  std::optional<int64_t> total_pages{};
  std::string next_cursor{};
};

using record::ToJSON;
using record::WriteJSON;

BOOST_DESCRIBE_STRUCT(LoginResponse, (), (user, access_token, refresh_token, expires_in, stores))
BOOST_DESCRIBE_STRUCT(SettingsResponse, (),
                      (currency, timezone, tax_rate, contact_email, contact_phone,
                       email_notifications))
BOOST_DESCRIBE_STRUCT(SalesChartData, (), (date, amount, order_count))
BOOST_DESCRIBE_STRUCT(DashboardMetrics, (),
                      (total_sales_today, total_sales_this_month, total_orders_today,
                       total_orders_this_month, low_stock_items, pending_payments, total_products,
                       total_customers, sales_trend, timezone))
BOOST_DESCRIBE_STRUCT(ProductSalesData, (), (product_id, product_name, quantity_sold, revenue))
BOOST_DESCRIBE_STRUCT(InventoryAnalytics, (),
                      (total_products, total_stock_value, low_stock_count, out_of_stock_count,
                       top_selling_products))
BOOST_DESCRIBE_STRUCT(SalesRow, (),
                      (start, end, gross_sales, discounts, tax, net_sales, total,
                       cancelled_refunded, orders, items_sold, average_order_value))
BOOST_DESCRIBE_STRUCT(SalesChange, (),
                      (gross_sales, discounts, tax, net_sales, total, cancelled_refunded, orders,
                       items_sold, average_order_value))
BOOST_DESCRIBE_STRUCT(SalesComparison, (), (totals, change_percent))
BOOST_DESCRIBE_STRUCT(SalesReport, (), (timezone, from, to, interval, buckets, totals, previous))
BOOST_DESCRIBE_STRUCT(ProductRank, (), (product_id, product_name, sku, quantity_sold, revenue))
BOOST_DESCRIBE_STRUCT(CategoryRank, (), (category, quantity_sold, revenue))
BOOST_DESCRIBE_STRUCT(ProductReport, (), (timezone, from, to, by_revenue, by_quantity, by_category))
BOOST_DESCRIBE_STRUCT(ImportRefusal, (), (row, field, reason))
BOOST_DESCRIBE_STRUCT(ImportReport, (),
                      (dry_run, atomic, applied, rows, created, updated, unchanged, refused,
                       refused_count))
BOOST_DESCRIBE_STRUCT(PaginatedResponse, (), (data, total, page, page_size, total_pages))
BOOST_DESCRIBE_STRUCT(MovementPage, (), (data, total, page, page_size, total_pages, next_cursor))

// One page of a list, and how many the whole list holds.
template <class T>
struct Page {
  std::vector<T> items;
  int64_t total = 0;
};

}  // namespace ports

template <>
struct record::Traits<ports::PaginatedResponse> {
  static constexpr Member kMembers[] = {{"data", kRawJSON}};
};
template <>
struct record::Traits<ports::MovementPage> {
  static constexpr Member kMembers[] = {
      {"data", kRawJSON},          {"total", kOmitEmpty},       {"page", kOmitEmpty},
      {"total_pages", kOmitEmpty}, {"next_cursor", kOmitEmpty},
  };
};
