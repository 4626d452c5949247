#pragma once

#include "internal/handler/handler.hpp"

namespace handler {

// Invoices and credit notes of the store's orders: listed, read, and issued for a paid order
// that has none. They hold personal data, so they are served only here, behind the token.
class InvoicesHandler : public Area {
 public:
  using Area::Area;
  void Register(Routes& r);
  Task<void> ListInvoices(http::Ctx& c);
  Task<void> GetInvoice(http::Ctx& c);
  Task<void> GetInvoicePdf(http::Ctx& c);
  Task<void> SendInvoice(http::Ctx& c);
  Task<void> GetOrderInvoice(http::Ctx& c);
  Task<void> IssueOrderInvoice(http::Ctx& c);
};

}  // namespace handler
