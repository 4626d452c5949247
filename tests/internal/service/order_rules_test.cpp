#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "internal/service/errors.hpp"
#include "internal/service/invoice_service.hpp"
#include "internal/service/order_service.hpp"

namespace {

TEST(StatusMachine, EveryMove) {
  const std::vector<std::string> all = {"PENDING",   "CONFIRMED", "PROCESSING", "SHIPPED",
                                        "DELIVERED", "COMPLETED", "CANCELLED",  "REFUNDED"};
  const std::map<std::string, std::set<std::string>> allowed = {
      {"PENDING", {"CONFIRMED", "PROCESSING", "CANCELLED"}},
      {"CONFIRMED", {"PROCESSING", "SHIPPED", "CANCELLED"}},
      {"PROCESSING", {"SHIPPED", "CANCELLED"}},
      {"SHIPPED", {"DELIVERED"}},
      {"DELIVERED", {"COMPLETED"}}};
  for (const auto& from : all) {
    for (const auto& to : all) {
      auto r =
          service::validateStatusTransition(domain::OrderStatus{from}, domain::OrderStatus{to});
      const bool ok = allowed.count(from) && allowed.at(from).count(to);
      EXPECT_EQ(static_cast<bool>(r), ok) << from << " -> " << to;
      if (!ok) {
        EXPECT_TRUE(errors::Is(r.error(), service::ErrInvalidOrderStatus));
        EXPECT_EQ(r.error().Text(),
                  "invalid order status: cannot transition from " + from + " to " + to);
      }
    }
  }
  auto lower = service::validateStatusTransition(domain::OrderStatus{"PENDING"},
                                                 domain::OrderStatus{"confirmed"});
  EXPECT_FALSE(lower);
  auto unknown =
      service::validateStatusTransition(domain::OrderStatus{"ODD"}, domain::OrderStatus{"PENDING"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "invalid order status: unknown current status");
  EXPECT_TRUE(errors::Is(unknown.error(), service::ErrInvalidOrderStatus));
}

TEST(InvoiceDocument, MatchesTheGoldenText) {
  setenv("TZ", "UTC", 1);
  tzset();
  domain::Store store;
  store.Name = "Ada's Shop";
  store.BusinessInfo.ContactEmail = "shop@ada.test";
  store.BusinessInfo.Address = "1 Market Road";
  domain::Order order;
  order.CustomerName = "Bo Customer";
  order.CustomerAddress = "2 Home Street";
  order.OrderNumber = "ORD-20240501-0001";
  order.CreatedAt = domain::Time(std::chrono::seconds(1714552200));
  auto item = [](std::string name, int64_t q, double unit, double total) {
    domain::OrderItem it;
    it.ProductName = std::move(name);
    it.Quantity = q;
    it.UnitPrice = unit;
    it.TotalPrice = total;
    return it;
  };
  order.OrderItems = {item("Exactly22BytesName....", 2, 10, 18.5),
                      item("This name is 23 bytes!!", 1, 5, 5),
                      item("Bulk", 1000, 12345678.5, 12345678500)};
  domain::Invoice inv;
  inv.InvoiceNumber = "INV-2024-ABC123";
  inv.CreatedAt = domain::Time(std::chrono::seconds(1714638600));
  inv.Subtotal = 23.5;
  inv.TaxAmount = 1.7625;
  inv.Discount = 0;
  inv.TotalAmount = 25.2625;
  const std::string want =
      "INVOICE\n\nInvoice Number: INV-2024-ABC123\nDate: 2024-05-02\n\nFROM:\nAda's "
      "Shop\nshop@ada.test\n1 Market Road\n\n"
      "TO:\nBo Customer\n2 Home Street\n\nORDER DETAILS\nOrder Number: ORD-20240501-0001\nDate: "
      "2024-05-01\n\n"
      "--------------------------------------------------\n"
      "Item                    Qty    Unit Price    Total\n"
      "--------------------------------------------------\n"
      "Exactly22BytesName....   2       10.00       18.50\n"
      "This name is 23 byt...   1        5.00        5.00\n"
      "Bulk                   1000  12345678.50  12345678500.00\n"
      "--------------------------------------------------\n"
      "Subtotal:                                   23.50\n"
      "Tax:                                         1.76\n"
      "Discount:                                    0.00\n"
      "--------------------------------------------------\n"
      "TOTAL:                                      25.26\n"
      "\nNotes: \n\nThank you for your business!\n";
  EXPECT_EQ(service::generatePDFContent(inv, order, store), want);
  EXPECT_TRUE(
      std::regex_match(service::generateInvoiceNumber(), std::regex(R"(INV-\d{4}-[0-9A-F]{6})")));
}

}  // namespace
