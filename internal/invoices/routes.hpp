#pragma once

#include "internal/invoices/invoice_service.hpp"
#include "internal/orders/order_service.hpp"
#include "internal/platform/area.hpp"

namespace handler {

// Invoices and credit notes of the store's orders: listed, read, and issued for a paid order
// that has none. They hold personal data, so they are served only here, behind the token.
class InvoicesHandler : public Area {
 public:
  explicit InvoicesHandler(const platform::Parts& parts)
      : Area(parts),
        invoice_service_(parts.Use<service::InvoiceService>()),
        orders_(parts.Use<service::OrderService>()) {}
  void Register(Routes& r);
  Task<void> ListInvoices(http::Ctx& c, const Principal& p);
  Task<void> GetInvoice(http::Ctx& c, const Principal& p);
  Task<void> GetInvoicePdf(http::Ctx& c, const Principal& p);
  Task<void> SendInvoice(http::Ctx& c, const Principal& p);
  Task<void> GetOrderInvoice(http::Ctx& c, const Principal& p);
  Task<void> IssueOrderInvoice(http::Ctx& c, const Principal& p);

 private:
  using Named = service::OrderService::Named;
  // h for the documents (or the orders' documents) the caller reaches: the path's :id.
  platform::Handler Own(Named named, platform::Handler h);
  std::shared_ptr<service::InvoiceService> invoice_service_;
  std::shared_ptr<service::OrderService> orders_;
};

}  // namespace handler
