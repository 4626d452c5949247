#pragma once

#include "internal/handler/handler.hpp"

namespace handler {

// Invoices and credit notes of the store's orders: listed, read, and issued for a paid order
// that has none. They hold personal data, so they are served only here, behind the token.
class InvoicesHandler : public Area {
 public:
  using Area::Area;
  void Register(Routes& r);
  Task<void> ListInvoices(http::Ctx& c, const Principal& p);
  Task<void> GetInvoice(http::Ctx& c, const Principal& p);
  Task<void> GetInvoicePdf(http::Ctx& c, const Principal& p);
  Task<void> SendInvoice(http::Ctx& c, const Principal& p);
  Task<void> GetOrderInvoice(http::Ctx& c, const Principal& p);
  Task<void> IssueOrderInvoice(http::Ctx& c, const Principal& p);
};

}  // namespace handler
