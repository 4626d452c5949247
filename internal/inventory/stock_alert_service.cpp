/*
 * Pages through a store's open alerts and works off those not yet told. NotifyOpened claims a
 * batch, writes the mails and marks each claimed alert in one transaction, so an error rolls all
 * the marks back and the alerts come up again.
 */
#include "internal/inventory/stock_alert_service.hpp"

#include <set>

#include "internal/pkg/mail/outbox.hpp"
#include "pkg/cpu/pool.hpp"

namespace service {
namespace {

using Unnotified = repository::StockAlertRepository::Unnotified;

mail::Message AlertMessage(const std::string& from, const Unnotified& a) {
  std::string body = "Hello,\n\nThe stock of \"" + a.product_name + "\"";
  if (!a.sku.empty())
    body += " (SKU " + a.sku + ")";
  // The level is the one at opening, which may differ from the stock by the time the mail is
  // written.
  body += " in " + a.store_name + " is down to " + std::to_string(a.stock_at_open) +
          ", at or below its low-stock threshold of " + std::to_string(a.threshold) +
          ".\n\nKovalta\n";
  return mail::Message{.from = from,
                       .to = a.owner_email,
                       .subject = "Low stock: " + a.product_name,
                       .body = std::move(body)};
}

}  // namespace

Task<Result<ports::Page<domain::StockAlert>>> StockAlertService::ListOpen(
    const Context& ctx, const std::string& store_id, const ports::PaginationParams& params) {
  auto page = co_await alerts_.ListOpen(ctx, store_id, params.page, params.page_size);
  if (!page)
    co_return FailWrap("failed to list stock alerts", page.error());
  co_return ports::Page<domain::StockAlert>{std::move(page->first), page->second};
}

Task<Result<int64_t>> StockAlertService::NotifyOpened(const Context& ctx) {
  constexpr int64_t kBatch = 100;
  // Without an outbox directory alerts are still claimed and marked as not mailed, so no backlog
  // goes out once mail is set up.
  const bool send = !mail_.outbox_dir.empty();
  auto transaction =
      pg::Transact<int64_t>(*pool_, ctx, [&](pg::AfterCommit& after) -> Task<Result<int64_t>> {
        auto claimed = co_await alerts_.ClaimUnnotified(ctx, kBatch);
        if (!claimed)
          co_return Fail(claimed.error());
        // mailed_within_hour was read before this loop wrote any mail: two alerts for one product
        // can both arrive with it false, and this set silences the second.
        std::set<std::string> mailed_now;  // products told in this batch
        for (const Unnotified& a : *claimed) {
          const bool quiet = a.mailed_within_hour || mailed_now.contains(a.product_id);
          const bool mail_it = send && !quiet && !a.owner_email.empty();
          if (mail_it) {
            const mail::Message m = AlertMessage(mail_.from, a);
            // job and m are held by reference; both live in this frame until the co_await is done.
            auto job = [this, &m] { return mail::WriteToOutbox(mail_.outbox_dir, m); };
            if (auto written = co_await cpu::Run(job); !written)
              co_return FailWrap("failed to write low-stock mail", written.error());
            mailed_now.insert(a.product_id);
            // Runs after the commit, so a mail whose mark was rolled back is not logged. It copies
            // the alert, as the claimed rows are gone by then.
            after.Add([this, a] {
              log_.Infof("Low-stock alert mailed: product %s, stock %d", a.product_name,
                         a.stock_at_open);
            });
          }
          if (auto marked = co_await alerts_.MarkNotified(ctx, a.id, mail_it); !marked)
            co_return Fail(marked.error());
        }
        co_return static_cast<int64_t>(claimed->size());
      });
  co_return co_await std::move(transaction);
}

}  // namespace service
