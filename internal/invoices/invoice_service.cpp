/*
 * Turns orders into stored, numbered documents and hands them out as data, PDF bytes or mail. A
 * document is built as a copy of the order and store, or of the invoice it cancels, and gets its
 * number when the repository issues it. IssueFor and CreditFor work inside the caller's
 * transaction; IssueNow opens its own and goes through IssueFor. Pdf and Send start from Get, so
 * the id checks come before drawing. Send takes a place under the mail limits, then draws and
 * writes the message, giving the place back if either step fails.
 */
#include "internal/invoices/invoice_service.hpp"

#include <algorithm>

#include "internal/pkg/mail/message.hpp"
#include "internal/pkg/mail/outbox.hpp"
#include "internal/pkg/pdf/invoice_pdf.hpp"
#include "internal/platform/errors.hpp"
#include "pkg/cpu/pool.hpp"
#include "pkg/json/binder.hpp"

namespace service {

const errors::Error kErrOrderNotPaid(errors::Kind::kConflict, "order is not paid",
                                     "Order is not paid");
const errors::Error kErrNoRecipient(errors::Kind::kConflict,
                                    "the document has no buyer e-mail address; give one in to");
const errors::Error kErrInvalidRecipient(errors::Kind::kInvalidArgument,
                                         "to is not a valid e-mail address");
const errors::Error kErrNonAsciiRecipient(errors::Kind::kInvalidArgument,
                                          "the recipient must be an ASCII e-mail address");
const errors::Error kErrRecipientNotAllowed(
    errors::Kind::kPermissionDenied,
    "only the store's owner or a manager may mail a document to another address than the "
    "buyer's",
    "Recipient not allowed");
const errors::Error kErrStoreMailsCapped(errors::Kind::kResourceExhausted,
                                         "the store's invoice mails of the last 24 hours are at "
                                         "their limit",
                                         "Invoice mail limit reached");
const errors::Error kErrRecipientMailsCapped(errors::Kind::kResourceExhausted,
                                             "the invoice mails to this address in the last 24 "
                                             "hours are at their limit",
                                             "Invoice mail limit reached");
const errors::Error kErrMailNotConfigured(errors::Kind::kUnavailable,
                                          "mail is not configured on this server",
                                          "Mail is not configured on this server");

namespace {

// A read of one document as an answer: none found is "not found".
Result<domain::InvoiceDocument> Found(Result<std::optional<domain::InvoiceDocument>> read) {
  if (!read)
    return Fail(read.error());
  std::optional<domain::InvoiceDocument>& found = *read;
  if (!found)
    return Fail(kErrInvoiceNotFound);
  return std::move(*found);
}

// Documents one address may be mailed in any 24 hours, by all stores together.
constexpr int64_t kInvoiceMailsPerRecipient = 5;

// The store's postal address on one line, from the parts it has.
std::string AddressOf(const domain::BusinessInfo& b) {
  std::string out;
  // Empty parts are skipped together with their separator: "1 Main St", "Oslo", an empty state,
  // "0150" and "Norway" give "1 Main St, Oslo, 0150, Norway". With no parts at all the result is
  // empty.
  for (const std::string* part : {&b.address, &b.city, &b.state, &b.postal_code, &b.country}) {
    if (part->empty())
      continue;
    if (!out.empty())
      out += ", ";
    out += *part;
  }
  return out;
}

// A snapshot by value: later edits of the order or store do not reach the document. The id, number
// and the rest of the series fields stay unset here and are filled in by Issue.
domain::InvoiceDocument InvoiceOf(const domain::Order& order, const domain::Store& store) {
  domain::InvoiceDocument doc;
  doc.store_id = store.id;
  doc.order_id = order.id;
  doc.kind = domain::kInvoiceKindInvoice;
  doc.status = domain::kInvoiceStatusIssued;
  doc.currency = store.currency;
  const domain::BusinessInfo& b = store.business_info;
  doc.seller = {.name = store.name,
                .address = AddressOf(b),
                .email = b.contact_email,
                .phone = b.contact_phone,
                .tax_id = b.tax_id};
  doc.buyer = {.name = order.customer_name,
               .address = order.customer_address,
               .email = order.customer_email,
               .phone = order.customer_phone,
               .tax_id = ""};
  doc.lines.reserve(order.order_items.size());
  for (const auto& item : order.order_items) {
    doc.lines.push_back({.name = item.product_name,
                         .sku = item.product_sku,
                         .quantity = item.quantity,
                         .unit_price = item.unit_price,
                         .discount = item.discount,
                         .total = item.total_price});
  }
  // The totals are taken over from the order, not summed from the lines, so the invoice states
  // what the order states.
  doc.subtotal = order.subtotal;
  doc.tax = order.tax_amount;
  doc.discount = order.discount_amount;
  doc.total = order.total_amount;
  return doc;
}

// Amounts of a stored document fit its columns, far from the edge of the cents' range.
money::Money Negated(money::Money m) {
  return money::Money::FromCents(-m.Cents());
}

// The credit note that cancels invoice in full: the same parties and lines, every quantity and
// amount negated.
domain::InvoiceDocument CreditNoteOf(const domain::InvoiceDocument& invoice) {
  // The copy still carries the invoice's number, series and issue time; Issue fills those in anew,
  // so a note must not be used before it has been issued. Both corrects fields read from invoice,
  // not from note, whose id is already cleared.
  domain::InvoiceDocument note = invoice;
  note.id.clear();
  note.kind = domain::kInvoiceKindCreditNote;
  note.status = domain::kInvoiceStatusIssued;
  note.corrects_id = invoice.id;
  note.corrects_number = invoice.number;
  // The unit price keeps its sign: with quantity 2 at 10.00 and no discount, the note's line reads
  // -2 at 10.00 with total -20.00. Negating the price as well would make the product positive
  // again.
  for (auto& line : note.lines) {
    line.quantity = -line.quantity;
    line.discount = Negated(line.discount);
    line.total = Negated(line.total);
  }
  note.subtotal = Negated(invoice.subtotal);
  note.tax = Negated(invoice.tax);
  note.discount = Negated(invoice.discount);
  note.total = Negated(invoice.total);
  return note;
}

}  // namespace

Task<Result<domain::InvoiceDocument>> InvoiceService::IssueFor(const Context& ctx,
                                                               const domain::Order& order,
                                                               pg::AfterCommit& after) {
  auto existing = co_await invoices_.GetOfOrder(ctx, order.store_id, order.id, true);
  if (!existing)
    co_return Fail(existing.error());
  // The status is not looked at: an invoice already credited is returned too, and no second one is
  // drawn for the order.
  if (std::optional<domain::InvoiceDocument>& found = *existing)
    co_return std::move(*found);
  auto store_read = co_await stores_.GetStoreByID(ctx, order.store_id);
  if (!store_read)
    co_return FailWrap("failed to get store", store_read.error());
  const std::optional<domain::Store>& store = *store_read;
  if (!store)
    co_return Fail(errors::New("store not found: " + order.store_id));
  domain::InvoiceDocument doc = InvoiceOf(order, *store);
  // Issue locks the store's series until the transaction ends, so it comes after the reads: a
  // missing store is reported before other issuers in the series have to wait.
  if (auto issued = co_await invoices_.Issue(ctx, doc); !issued)
    co_return Fail(issued.error());
  // Runs after the commit, when the caller's order may be gone, hence the copies. The service must
  // outlive the callback, which holds this.
  after.Add([this, ctx, number = doc.number, order_number = order.order_number] {
    log_.Infof(ctx, "Invoice generated: %s for order %s", number, order_number);
  });
  co_return doc;
}

Task<Result<>> InvoiceService::CreditFor(const Context& ctx, const domain::Order& order,
                                         std::string reason, pg::AfterCommit& after) {
  auto read = co_await invoices_.GetOfOrder(ctx, order.store_id, order.id, true);
  if (!read)
    co_return Fail(read.error());
  const std::optional<domain::InvoiceDocument>& invoice = *read;
  // A repeated call ends here: the first one left the invoice credited, so its status is no longer
  // issued and no second note is drawn. An order without an invoice also succeeds with nothing
  // done.
  if (!invoice || invoice->status != domain::kInvoiceStatusIssued)
    co_return Result<>{};
  domain::InvoiceDocument note = CreditNoteOf(*invoice);
  if (auto issued = co_await invoices_.Issue(ctx, note); !issued)
    co_return Fail(issued.error());
  // The note and the mark belong together: if this fails, the caller must roll back on the
  // returned error. Committing the note alone would leave the invoice issued, and the next call
  // would credit it again.
  if (auto marked = co_await invoices_.MarkCredited(ctx, order.store_id, invoice->id); !marked)
    co_return Fail(marked.error());
  after.Add(
      [this, ctx, number = invoice->number, note_number = note.number, reason = std::move(reason)] {
        log_.Infof(ctx, "Invoice %s voided: %s", number, reason);
        log_.Infof(ctx, "Credit note %s issued for invoice %s", note_number, number);
      });
  co_return Result<>{};
}

Task<Result<domain::InvoiceDocument>> InvoiceService::Get(const Context& ctx,
                                                          const std::string& store_id,
                                                          const std::string& id) {
  // Text that is not a UUID gets the same answer as an unknown id, and no query is made for it.
  if (!json::IsUUIDText(id) || !json::IsUUIDText(store_id))
    co_return Fail(kErrInvoiceNotFound);
  co_return Found(co_await invoices_.GetByID(ctx, store_id, id));
}

Task<Result<domain::InvoiceDocument>> InvoiceService::GetOfOrder(const Context& ctx,
                                                                 const std::string& store_id,
                                                                 const std::string& order_id) {
  if (!json::IsUUIDText(order_id) || !json::IsUUIDText(store_id))
    co_return Fail(kErrInvoiceNotFound);
  co_return Found(co_await invoices_.GetOfOrder(ctx, store_id, order_id));
}

Task<Result<std::pair<domain::InvoiceDocument, bool>>> InvoiceService::IssueNow(
    const Context& ctx, const std::string& store_id, const std::string& order_id) {
  // Not a coroutine itself: the transaction's body owns its copies of the arguments.
  return pg::Transact<std::pair<domain::InvoiceDocument, bool>>(
      *pool_, ctx,
      [this, ctx, store_id,
       order_id](pg::AfterCommit& after) -> Task<Result<std::pair<domain::InvoiceDocument, bool>>> {
        if (!json::IsUUIDText(order_id) || !json::IsUUIDText(store_id))
          co_return Fail(kErrOrderNotFound);
        auto read = co_await orders_.GetOrderByID(ctx, store_id, order_id, true);
        if (!read)
          co_return FailWrap("failed to get order", read.error());
        const std::optional<domain::Order>& order = *read;
        if (!order)
          co_return Fail(kErrOrderNotFound);
        // Looked up before the payment check, so an order that was invoiced and is no longer paid
        // still gets its invoice back, not a conflict. IssueFor repeats the lookup with the row
        // locked.
        auto existing = co_await invoices_.GetOfOrder(ctx, store_id, order_id);
        if (!existing)
          co_return Fail(existing.error());
        if (std::optional<domain::InvoiceDocument>& found = *existing)
          co_return std::pair{std::move(*found), false};
        if (order->payment_status != domain::kPaymentStatusPaid)
          co_return Fail(kErrOrderNotPaid);
        auto issued = co_await IssueFor(ctx, *order, after);
        if (!issued)
          co_return Fail(issued.error());
        if (auto linked = co_await orders_.SetInvoice(ctx, store_id, order_id, issued->id); !linked)
          co_return Fail(linked.error());
        co_return std::pair{std::move(*issued), true};
      });
}

Task<Result<std::pair<domain::InvoiceDocument, std::string>>> InvoiceService::Pdf(
    const Context& ctx, const std::string& store_id, const std::string& id) {
  // Runs even when the bytes are kept: drawn_ is keyed by document id alone, so this read is what
  // ties the id to the store and answers not found.
  auto doc = co_await Get(ctx, store_id, id);
  if (!doc)
    co_return Fail(doc.error());
  // An issued document never changes: drawn once, its bytes serve every later read.
  if (auto kept = drawn_->Find(doc->id))
    co_return std::pair{std::move(*doc), std::string(**kept)};
  // Drawing a long document takes seconds of CPU: on the documents' pool, apart from logins.
  auto job = [&doc] { return pdf::RenderInvoice(*doc); };
  // job holds doc by reference; that works because this coroutine's frame, and doc in it, stay in
  // place while the await is suspended.
  auto rendered = co_await cpu::RunDocument(job);
  if (!rendered)
    co_return FailWrap("failed to render invoice " + doc->number, rendered.error());
  // Kept as a copy, before the next statement moves the bytes and the document out. Two first
  // reads at once may both miss and both draw; a failed drawing is not kept.
  drawn_->Keep(doc->id, std::make_shared<const std::string>(*rendered));
  co_return std::pair{std::move(*doc), std::move(*rendered)};
}

Task<Result<std::string>> InvoiceService::Send(const Context& ctx, const std::string& store_id,
                                               const std::string& id, const std::string& to,
                                               bool may_name_recipient,
                                               std::chrono::seconds& retry_after) {
  if (mail_.outbox_dir.empty() || mail_.from.empty())
    co_return Fail(kErrMailNotConfigured);
  if (!to.empty() && !mail::ValidAddress(to))
    co_return Fail(kErrInvalidRecipient);
  if (!to.empty() && !mail::AsciiAddress(to))
    co_return Fail(kErrNonAsciiRecipient);
  auto read = co_await Get(ctx, store_id, id);
  if (!read)
    co_return Fail(read.error());
  const domain::InvoiceDocument& doc = *read;
  // The buyer's own address is always allowed, however it is written; another one only to
  // those who may name one.
  if (!to.empty() && !json::EqualFold(to, doc.buyer.email) && !may_name_recipient)
    co_return Fail(kErrRecipientNotAllowed);
  // From here the buyer's address and a named one take the same path. The checks are repeated
  // because the stored address has not been through them, and an empty one means there is nobody
  // to mail.
  const std::string address = to.empty() ? doc.buyer.email : to;
  if (address.empty())
    co_return Fail(kErrNoRecipient);
  if (!mail::ValidAddress(address))
    co_return Fail(kErrInvalidRecipient);
  if (!mail::AsciiAddress(address))
    co_return Fail(kErrNonAsciiRecipient);

  // Counted before the document is drawn: a refused send costs no rendering.
  const int64_t store_cap = mail_.invoice_sends_per_day;
  // Built before the await: g++ 12 may destroy a temporary of a co_await expression twice.
  auto counting = pg::Transact<std::pair<int64_t, int64_t>>(
      *pool_, ctx,
      [this, ctx, store_id, invoice_id = doc.id, address,
       store_cap](pg::AfterCommit&) -> Task<Result<std::pair<int64_t, int64_t>>> {
        auto counts = co_await invoices_.CountSends(ctx, store_id, address);
        if (!counts)
          co_return Fail(counts.error());
        // A refusal is a value, not an error, so the wait can leave the transaction with it: {0,
        // wait} for the store, {-1, wait} for the recipient, {id, 0} when counted. The store's
        // limit is tested first and wins when both are reached. With a limit of 20, a count of 20
        // and 340 seconds to go give {0, 340}. The floor of 1 keeps the wait above zero, which
        // SendInvoice needs to set its header.
        if (counts->store >= store_cap)
          co_return std::pair<int64_t, int64_t>{0, std::max<int64_t>(counts->store_frees_in, 1)};
        if (counts->recipient >= kInvoiceMailsPerRecipient) {
          co_return std::pair<int64_t, int64_t>{-1,
                                                std::max<int64_t>(counts->recipient_frees_in, 1)};
        }
        auto recorded = co_await invoices_.RecordSend(ctx, store_id, invoice_id, address);
        if (!recorded)
          co_return Fail(recorded.error());
        co_return std::pair<int64_t, int64_t>{*recorded, 0};
      });
  // The transaction is over after this line, so its locks are not held while the document is
  // drawn; the place stays taken meanwhile, which is why later failures have to call forget.
  auto counted = co_await std::move(counting);
  if (!counted)
    co_return FailWrap("failed to count invoice mails", counted.error());
  const int64_t send_id = counted->first, wait = counted->second;
  // Relies on recorded ids being above zero, as 0 and -1 stand for the two refusals. retry_after
  // is written on this path alone; other failures leave the caller's value as it was.
  if (send_id <= 0) {
    retry_after = std::chrono::seconds(wait);
    const bool store = send_id == 0;
    log_.Warnf(ctx, "Invoice mail refused: %s",
               store ? "the store's daily limit" : "the recipient's daily limit");
    co_return Fail(errors::WrapPrefixed(
        store ? kErrStoreMailsCapped : kErrRecipientMailsCapped,
        std::to_string(store ? store_cap : kInvoiceMailsPerRecipient) + " a day"));
  }
  // A message that is not written is not counted.
  auto forget = [&]() -> Task<void> {
    // A failure here is logged, not returned, so the caller still sees the error that led to it;
    // the send then goes on counting until it is a day old.
    if (auto taken = co_await invoices_.ForgetSend(ctx, send_id); !taken)
      log_.Errorf(ctx, "Failed to take back an invoice mail count: %v", taken.error());
  };

  auto job = [&doc] { return pdf::RenderInvoice(doc); };
  auto rendered = co_await cpu::Run(job);
  if (!rendered) {
    co_await forget();
    co_return FailWrap("failed to render invoice " + doc.number, rendered.error());
  }
  const bool credit = doc.kind == domain::kInvoiceKindCreditNote;
  const std::string what = credit ? "credit note" : "invoice";
  // Names go out under our own sender: without links or control characters.
  const std::string seller = mail::PlainName(doc.seller.name);
  const std::string buyer = mail::PlainName(doc.buyer.name);
  const std::string greeting = buyer.empty() ? "Hello," : "Hello " + buyer + ",";
  const std::string total = doc.total.SqlText();
  // An invoice numbered A-7 from a seller Shop gets the subject "Invoice A-7 from Shop" and the
  // attachment "A-7.pdf". The drawn bytes are moved in, so rendered must not be read after this.
  mail::Message m{
      .from = mail_.from,
      .to = address,
      .subject = (credit ? "Credit note " : "Invoice ") + doc.number +
                 (seller.empty() ? "" : " from " + seller),
      .body = greeting + "\r\n\r\nPlease find attached " + what + " " + doc.number + " of " +
              doc.issue_date + ", for a total of " + total + " " + doc.currency + ".\r\n\r\n" +
              seller + "\r\n",
      // The buyer's name goes with the buyer's own address only.
      .to_name = json::EqualFold(address, doc.buyer.email) ? buyer : "",
      .attachments = {mail::Attachment{.filename = doc.number + ".pdf",
                                       .content_type = "application/pdf",
                                       .data = std::move(*rendered)}},
  };
  auto write = [this, &m] { return mail::WriteToOutbox(mail_.outbox_dir, m); };
  auto written = co_await cpu::Run(write);
  if (!written) {
    co_await forget();
    co_return FailWrap("failed to write invoice mail", written.error());
  }
  // Success means the message is in the outbox, not that it was delivered. The address goes back
  // as given in to, or as stored for the buyer.
  log_.Infof(ctx, "Invoice %s queued for mailing", doc.number);
  co_return address;
}

Task<Result<ports::Page<domain::InvoiceDocument>>> InvoiceService::List(
    const Context& ctx, const std::string& store_id, const ports::InvoiceFilter& filter) {
  auto listed = co_await invoices_.List(ctx, store_id, filter);
  if (!listed)
    co_return Fail(listed.error());
  // The count passes through as the page's total, apart from the number of items returned.
  co_return ports::Page<domain::InvoiceDocument>{std::move(listed->first), listed->second};
}

}  // namespace service
