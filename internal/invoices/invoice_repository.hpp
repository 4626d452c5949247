#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/domain/models.hpp"
#include "internal/core/ports/requests.hpp"
#include "internal/core/ports/responses.hpp"
#include "internal/database/statements.hpp"

namespace repository {

// Invoices and credit notes: numbered in the issuing transaction, never changed afterwards.
class InvoiceRepository : public Statements {
 public:
  explicit InvoiceRepository(std::shared_ptr<pg::Executor> exec) : Statements(std::move(exec)) {}

  // Draws the next number of the document's series (its store, kind and the store's calendar
  // year) and stores the document; fills in id, number, series_year, sequence and issued_at.
  // Only inside a transaction: the series stays locked until it ends.
  Task<Result<>> Issue(const Context& ctx, domain::InvoiceDocument& doc);
  Task<Result<std::optional<domain::InvoiceDocument>>> GetByID(const Context& ctx,
                                                               const std::string& store_id,
                                                               const std::string& id);
  // The order's invoice (not its credit note); with for_update its row stays locked.
  Task<Result<std::optional<domain::InvoiceDocument>>> GetOfOrder(const Context& ctx,
                                                                  const std::string& store_id,
                                                                  const std::string& order_id,
                                                                  bool for_update = false);
  Task<Result<>> MarkCredited(const Context& ctx, const std::string& store_id,
                              const std::string& id);
  Task<Result<std::pair<std::vector<domain::InvoiceDocument>, int64_t>>> List(
      const Context& ctx, const std::string& store_id, const ports::InvoiceFilter& filter);

  // Documents mailed in the last 24 hours by the store, and to the recipient by any store (the
  // address compared without case), with the seconds until the oldest of each leaves the count.
  // Only inside a transaction: the store's sends and the recipient's stay locked until it ends,
  // so two sends at once cannot both take the last place under a cap.
  struct SendCounts {
    int64_t store = 0, recipient = 0;
    int64_t store_frees_in = 0, recipient_frees_in = 0;
  };
  Task<Result<SendCounts>> CountSends(const Context& ctx, const std::string& store_id,
                                      const std::string& recipient);
  // Counts a send of the document to the recipient; its id. The store's sends older than a day,
  // which no count reads, go.
  Task<Result<int64_t>> RecordSend(const Context& ctx, const std::string& store_id,
                                   const std::string& invoice_id, const std::string& recipient);
  // Takes back a counted send whose message could not be written.
  Task<Result<>> ForgetSend(const Context& ctx, int64_t id);
};

}  // namespace repository
