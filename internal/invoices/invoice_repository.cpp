/*
 * Keeps invoices and credit notes in Postgres, and the record of invoice mails sent in the last
 * day. Issue draws the next number of a series and stores the finished document; the getters and
 * List read documents back, within one store. For mails the order is CountSends, then RecordSend,
 * then ForgetSend if the mail is to be taken back. Issue and the pair CountSends and RecordSend
 * belong inside a transaction of the caller, because the locks they rely on last only until it
 * ends.
 */
#include <cstdio>

#include "internal/database/rows.hpp"
#include "internal/invoices/invoice_repository.hpp"

namespace repository {
namespace {

// "INV-2026-000042", "CN-2026-000007".
std::string DocumentNumber(const domain::InvoiceKind& kind, int64_t year, int64_t sequence) {
  // The widths are minimums: sequence 1234567 prints in full, as INV-2026-1234567. Two 64-bit
  // numbers at their longest still fit the buffer.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s-%04lld-%06lld",
                kind == domain::kInvoiceKindCreditNote ? "CN" : "INV", static_cast<long long>(year),
                static_cast<long long>(sequence));
  return buf;
}

// Turns a query's outcome into one of three: a failure wrapped with `what`, an empty optional when
// no row matched, or the first row. No match is therefore a success that the caller has to test
// for.
Result<std::optional<domain::InvoiceDocument>> FirstDocument(Result<pg::Rows> rows,
                                                             const char* what) {
  if (!rows)
    return FailWrap(what, rows.error());
  if (rows->Size() == 0)
    return std::optional<domain::InvoiceDocument>{};
  return std::optional{record::ReadRow<domain::InvoiceDocument>(*rows, 0)};
}

// The list's conditions; every value a parameter. Days are the store's own.
std::string Where(const std::string& store_id, const ports::InvoiceFilter& f, pg::Params& args) {
  // The store goes in first because the conditions below name it as $1, also for its time zone.
  args.push_back(store_id);
  std::string sql = R"sql(
      FROM invoices
      WHERE store_id = $1)sql";
  // Each condition writes $n for its own value, which becomes the number of the argument just
  // pushed: with only the store before it, kind = $n turns into kind = $2. The condition text goes
  // into the SQL as it is, so it must be a constant; what the caller supplies belongs in value.
  auto add = [&](const char* condition, const std::string& value) {
    args.push_back(value);
    std::string c = condition;
    const std::string n = "$" + std::to_string(args.size());
    for (size_t at; (at = c.find("$n")) != std::string::npos;)
      c.replace(at, 2, n);
    sql += "\n        AND " + c;
  };
  if (f.kind)
    add("kind = $n", *f.kind);
  if (f.order_id)
    add("order_id = $n::uuid", *f.order_id);
  // Subqueries, so the store's zone is looked up once, not for every document scanned.
  if (f.from)
    add("issued_at >= (SELECT local_midnight($n::date, store_zone($1)))", *f.from);
  // The last day is included whole: a `to` of 2026-03-31 takes all issued before the store's
  // midnight that begins 1 April.
  if (f.to)
    add("issued_at < (SELECT local_midnight($n::date + 1, store_zone($1)))", *f.to);
  return sql;
}

}  // namespace

// Fills in the document's year, sequence, times, number and id, overwriting what was there; the
// caller supplies the rest, store and kind included. The year is that of the store's own zone, so
// a series starts again at the store's new year, not at UTC's.
Task<Result<>> InvoiceRepository::Issue(const Context& ctx, domain::InvoiceDocument& doc) {
  // Updating the series' row draws its number and keeps the row locked until the transaction
  // ends, so concurrent issues of one store take turns and a rollback returns the number.
  auto drawn = co_await db_->Query(ctx, R"sql(
      INSERT INTO invoice_counters AS c (store_id, kind, series_year, next_number)
      VALUES ($1, $2, extract(year FROM now() AT TIME ZONE store_zone($1))::int, 2)
      ON CONFLICT (store_id, kind, series_year)
      DO UPDATE SET next_number = c.next_number + 1
      RETURNING series_year, next_number - 1, extract(epoch FROM now()),
                (now() AT TIME ZONE store_zone($1))::date::text)sql",
                                   pg::Args(doc.store_id, std::string(record::WordOf(doc.kind))));
  if (!drawn)
    co_return FailWrap("failed to draw invoice number", drawn.error());
  // The counter holds the next number to give, and the statement returns one less. A new series is
  // inserted with 2 and yields 1; one standing at 7 moves to 8 and yields 7.
  doc.series_year = drawn->Int(0, 0);
  doc.sequence = drawn->Int(0, 1);
  doc.issued_at = record::cell::EpochToTime(drawn->Text(0, 2));
  doc.issue_date = std::string(drawn->Text(0, 3));
  doc.number = DocumentNumber(doc.kind, doc.series_year, doc.sequence);
  // Must follow the assignments above, since the row is written from the document's fields.
  auto inserted = co_await db_->Query(
      ctx, rows::InsertInto<domain::InvoiceDocument>("invoices") + " RETURNING id",
      record::Params(doc));
  if (!inserted)
    co_return FailWrap("failed to store invoice", inserted.error());
  doc.id = inserted->Text(0, 0);
  co_return Result<>{};
}

// The store is part of the condition, so another store's invoice id gives an empty result, just as
// an unknown one does.
Task<Result<std::optional<domain::InvoiceDocument>>> InvoiceRepository::GetByID(
    const Context& ctx, const std::string& store_id, const std::string& id) {
  auto rows = co_await db_->Read(ctx, "SELECT " + rows::Columns<domain::InvoiceDocument>() + R"sql(
      FROM invoices
      WHERE store_id = $1
        AND id = $2)sql",
                                 pg::Args(store_id, id));
  co_return FirstDocument(std::move(rows), "failed to get invoice");
}

Task<Result<std::optional<domain::InvoiceDocument>>> InvoiceRepository::GetOfOrder(
    const Context& ctx, const std::string& store_id, const std::string& order_id, bool for_update) {
  // The kind is fixed because a credit note may carry the same order id.
  static const std::string kSql = "SELECT " + rows::Columns<domain::InvoiceDocument>() + R"sql(
      FROM invoices
      WHERE store_id = $1
        AND order_id = $2
        AND kind = 'invoice')sql";
  auto args = pg::Args(store_id, order_id);
  // The row lock holds until the caller's transaction ends, so the invoice cannot change between
  // this read and a later MarkCredited there. A locking read goes through Query, like the writes.
  if (for_update) {
    auto rows = co_await db_->Query(ctx, kSql + "\n      FOR UPDATE", args);
    co_return FirstDocument(std::move(rows), "failed to get the order's invoice");
  }
  auto rows = co_await db_->Read(ctx, kSql, args);
  co_return FirstDocument(std::move(rows), "failed to get the order's invoice");
}

// Only an invoice still in status issued is changed. One already credited, or not found in the
// store, matches no row and the call still succeeds, so repeating it does no harm.
Task<Result<>> InvoiceRepository::MarkCredited(const Context& ctx, const std::string& store_id,
                                               const std::string& id) {
  auto updated = co_await db_->Query(ctx, R"sql(
      UPDATE invoices
      SET status = 'credited'
      WHERE store_id = $1
        AND id = $2
        AND status = 'issued')sql",
                                     pg::Args(store_id, id));
  if (!updated)
    co_return FailWrap("failed to mark invoice credited", updated.error());
  co_return Result<>{};
}

// Returns one page together with the count of all documents that pass the filter.
Task<Result<std::pair<std::vector<domain::InvoiceDocument>, int64_t>>> InvoiceRepository::List(
    const Context& ctx, const std::string& store_id, const ports::InvoiceFilter& filter) {
  // The count gets its own arguments: the page's list ends with a limit and an offset, and
  // Postgres refuses parameters that a statement does not use.
  pg::Params count_args;
  auto count =
      co_await db_->Scan(ctx, "SELECT count(*)" + Where(store_id, filter, count_args), count_args);
  if (!count)
    co_return FailWrap("failed to count invoices", count.error());
  pg::Params args;
  const std::string where = Where(store_id, filter, args);
  // Both placeholders are numbered before their values are pushed, so the two pushes must keep
  // this order. With store and kind in the list, the limit is $3 and the offset $4.
  const std::string limit = "$" + std::to_string(args.size() + 1);
  const std::string offset = "$" + std::to_string(args.size() + 2);
  args.push_back(std::to_string(filter.page_size));
  // Pages count from 1: page 3 at 20 a page skips 40 documents.
  args.push_back(std::to_string((filter.page - 1) * filter.page_size));
  // The id settles ties between equal issue times; without it a document could show up on two
  // pages or on none.
  const std::string sql = "SELECT " + rows::Columns<domain::InvoiceDocument>() + where + R"sql(
      ORDER BY issued_at DESC, id DESC
      LIMIT )sql" + limit +
                          "::bigint\n      OFFSET " + offset + "::bigint";
  auto rows = co_await db_->Scan(ctx, sql, args);
  if (!rows)
    co_return FailWrap("failed to list invoices", rows.error());
  std::vector<domain::InvoiceDocument> docs;
  docs.reserve(static_cast<size_t>(rows->Size()));
  for (int i = 0; i < rows->Size(); ++i)
    docs.push_back(record::ReadRow<domain::InvoiceDocument>(*rows, i));
  co_return std::pair{std::move(docs), count->Int(0, 0)};
}

// Tells how many mails the store sent and how many the recipient got in the last day, and in how
// many seconds the oldest of each drops out. It applies no limit; that is left to the caller. The
// recipient is counted across all stores and without regard to case.
Task<Result<InvoiceRepository::SendCounts>> InvoiceRepository::CountSends(
    const Context& ctx, const std::string& store_id, const std::string& recipient) {
  // The store's lock first, then the recipient's: every send takes them in this order.
  auto locked = co_await db_->Query(ctx, R"sql(
      SELECT pg_advisory_xact_lock(hashtextextended('invoice-sends:' || $1::text, 0)),
             pg_advisory_xact_lock(hashtextextended('invoice-recipient:' || lower($2::text), 0)))sql",
                                    pg::Args(store_id, recipient));
  if (!locked)
    co_return FailWrap("failed to count invoice mails", locked.error());
  // Kept apart from the locking statement: at Postgres's default isolation each statement sees
  // what was committed before it began, so this one sees the sends of whoever held the locks
  // before. The wait is rounded up: an oldest mail sent 23 hours ago gives 3600, and no mail gives
  // 0.
  auto rows = co_await db_->Query(ctx, R"sql(
      SELECT count(*) FILTER (WHERE store_id = $1::uuid),
             coalesce(ceil(extract(epoch FROM min(sent_at) FILTER (WHERE store_id = $1::uuid)
                                              + interval '1 day' - now())), 0)::bigint,
             count(*) FILTER (WHERE lower(recipient) = lower($2::text)),
             coalesce(ceil(extract(epoch FROM min(sent_at) FILTER (WHERE lower(recipient) = lower($2::text))
                                              + interval '1 day' - now())), 0)::bigint
      FROM invoice_sends
      WHERE sent_at > now() - interval '1 day'
        AND (store_id = $1::uuid OR lower(recipient) = lower($2::text)))sql",
                                  pg::Args(store_id, recipient));
  if (!rows)
    co_return FailWrap("failed to count invoice mails", rows.error());
  // The query returns each count followed by its wait, so the column numbers here run 0, 2, 1, 3.
  co_return SendCounts{.store = rows->Int(0, 0),
                       .recipient = rows->Int(0, 2),
                       .store_frees_in = rows->Int(0, 1),
                       .recipient_frees_in = rows->Int(0, 3)};
}

// Returns the new row's id, which ForgetSend needs to undo it. The store's rows older than a day
// are deleted first; they are outside the window CountSends looks at, so no count changes.
Task<Result<int64_t>> InvoiceRepository::RecordSend(const Context& ctx, const std::string& store_id,
                                                    const std::string& invoice_id,
                                                    const std::string& recipient) {
  auto gone = co_await db_->Query(ctx, R"sql(
      DELETE FROM invoice_sends
      WHERE store_id = $1::uuid
        AND sent_at < now() - interval '1 day')sql",
                                  pg::Args(store_id));
  if (!gone)
    co_return FailWrap("failed to record invoice mail", gone.error());
  auto rows = co_await db_->Query(ctx, R"sql(
      INSERT INTO invoice_sends (store_id, invoice_id, recipient)
      VALUES ($1::uuid, $2::uuid, $3)
      RETURNING id)sql",
                                  pg::Args(store_id, invoice_id, recipient));
  if (!rows)
    co_return FailWrap("failed to record invoice mail", rows.error());
  co_return rows->Int(0, 0);
}

// Once its row is gone the mail no longer counts towards the store or the recipient. An id that is
// already gone is no error.
Task<Result<>> InvoiceRepository::ForgetSend(const Context& ctx, int64_t id) {
  auto rows = co_await db_->Query(ctx, R"sql(
      DELETE FROM invoice_sends
      WHERE id = $1::bigint)sql",
                                  pg::Args(id));
  if (!rows)
    co_return FailWrap("failed to take back invoice mail", rows.error());
  co_return Result<>{};
}

}  // namespace repository
