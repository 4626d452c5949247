#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "internal/invoices/invoice_repository.hpp"
#include "internal/orders/order_repository.hpp"
#include "internal/pkg/pdf/drawn.hpp"
#include "internal/platform/parts.hpp"
#include "internal/stores/store_repository.hpp"
#include "pkg/pg/transact.hpp"

namespace service {

using context::Context;

// Invoices and credit notes of a store's orders: issued inside the transaction of the payment or
// status change that calls for them, so a paid order always has its invoice and a refunded or
// cancelled one its credit note; read back as stored.
class InvoiceService {
 public:
  explicit InvoiceService(const platform::Parts& parts)
      : pool_(parts.pool),
        invoices_(parts.db),
        orders_(parts.db),
        stores_(parts.db),
        log_(parts.log),
        mail_(parts.cfg.mail) {}

  // The invoice of a paid order, issued in the caller's transaction from the order
  // and its store as they are now; an order that already has one keeps it.
  Task<Result<domain::InvoiceDocument>> IssueFor(const Context& ctx, const domain::Order& order,
                                                 pg::AfterCommit& after);
  // The credit note of the order's issued invoice, which becomes credited; nothing when the
  // order has no issued invoice.
  Task<Result<>> CreditFor(const Context& ctx, const domain::Order& order, std::string reason,
                           pg::AfterCommit& after);

  Task<Result<domain::InvoiceDocument>> Get(const Context& ctx, const std::string& store_id,
                                            const std::string& id);
  // The order's invoice; not found when it has none.
  Task<Result<domain::InvoiceDocument>> GetOfOrder(const Context& ctx, const std::string& store_id,
                                                   const std::string& order_id);
  // Issues the invoice of a paid order that has none; true with a new one, false with the one
  // it had. An unpaid order has none to issue.
  Task<Result<std::pair<domain::InvoiceDocument, bool>>> IssueNow(const Context& ctx,
                                                                  const std::string& store_id,
                                                                  const std::string& order_id);
  // The document and its PDF, drawn on the documents' pool the first time it is asked for and
  // kept in memory (the most recently used, up to kDrawnBudget bytes) for the reads after.
  Task<Result<std::pair<domain::InvoiceDocument, std::string>>> Pdf(const Context& ctx,
                                                                    const std::string& store_id,
                                                                    const std::string& id);
  // Writes a message with the document's PDF attached to the outbox, for the buyer's address
  // of the document or, when the caller may name one, for to; returns the address. Invalid
  // argument for an address that is not one or not ASCII, permission denied for another address
  // than the buyer's without may_name_recipient, conflict when there is none to use. Resource
  // exhausted past [mail] invoice_sends_per_day mails of the store, or 5 to one address (by any
  // store), in 24 hours; retry_after then says when a place frees. The counts are the
  // database's, so every instance keeps them alike.
  Task<Result<std::string>> Send(const Context& ctx, const std::string& store_id,
                                 const std::string& id, const std::string& to,
                                 bool may_name_recipient, std::chrono::seconds& retry_after);
  Task<Result<ports::Page<domain::InvoiceDocument>>> List(const Context& ctx,
                                                          const std::string& store_id,
                                                          const ports::InvoiceFilter& filter);

 private:
  static constexpr size_t kDrawnBudget = 32 << 20;

  std::shared_ptr<pg::Pool> pool_;
  repository::InvoiceRepository invoices_;
  repository::OrderRepository orders_;
  repository::StoreRepository stores_;
  logger::Logger& log_;
  config::MailConfig mail_;
  std::shared_ptr<pdf::Drawn> drawn_ = std::make_shared<pdf::Drawn>(kDrawnBudget);
};

extern const errors::Error kErrInvoiceNotFound;
extern const errors::Error kErrOrderNotPaid;
extern const errors::Error kErrNoRecipient;
extern const errors::Error kErrInvalidRecipient;
extern const errors::Error kErrNonAsciiRecipient;
extern const errors::Error kErrRecipientNotAllowed;
extern const errors::Error kErrStoreMailsCapped;
extern const errors::Error kErrRecipientMailsCapped;
extern const errors::Error kErrMailNotConfigured;

}  // namespace service
