/*
 * Reads a store's open alerts page by page, and serves the unnotified ones as a queue.
 * ClaimUnnotified locks rows whose notified_at is null, and MarkNotified fills that column, which
 * takes them out of the queue. Both belong in one transaction, because the row locks end with it.
 */
#include "internal/inventory/stock_alert_repository.hpp"
#include "internal/database/rows.hpp"

namespace repository {

Task<Result<std::pair<std::vector<domain::StockAlert>, int64_t>>> StockAlertRepository::ListOpen(
    const Context& ctx, const std::string& store_id, int64_t page, int64_t page_size) {
  // A count of its own, so the total is known even when the page lies past the last alert and has
  // no rows.
  auto count = co_await db_->Scan(ctx, R"sql(
      SELECT count(*)
      FROM stock_alerts
      WHERE store_id = $1
        AND closed_at IS NULL)sql",
                                  pg::Args(store_id));
  if (!count)
    co_return FailWrap("failed to count stock alerts", count.error());
  // Pages start at 1: page 3 of 20 skips (3 - 1) * 20 = 40 rows. Page 0 would give a negative
  // offset, which PostgreSQL refuses.
  auto rows = co_await db_->Scan(ctx, "SELECT " + rows::Columns<domain::StockAlert>() + R"sql(
      FROM stock_alerts
      WHERE store_id = $1
        AND closed_at IS NULL
      ORDER BY id DESC
      LIMIT $2::bigint
      OFFSET $3::bigint)sql",
                                 pg::Args(store_id, page_size, (page - 1) * page_size));
  if (!rows)
    co_return FailWrap("failed to list stock alerts", rows.error());
  std::vector<domain::StockAlert> alerts;
  alerts.reserve(static_cast<size_t>(rows->Size()));
  for (int i = 0; i < rows->Size(); ++i)
    alerts.push_back(record::ReadRow<domain::StockAlert>(*rows, i));
  co_return std::pair{std::move(alerts), count->Int(0, 0)};
}

Task<Result<std::vector<StockAlertRepository::Unnotified>>> StockAlertRepository::ClaimUnnotified(
    const Context& ctx, int64_t limit) {
  // OF a locks the alerts alone, not the joined product, store and user rows. The EXISTS looks for
  // alerts of the same product that were really mailed; those marked without mail do not count.
  auto rows = co_await db_->Query(ctx, R"sql(
      SELECT a.id, a.product_id, p.name, coalesce(p.sku, ''), s.name, u.email, a.stock_at_open,
             a.threshold,
             EXISTS (SELECT 1
                     FROM stock_alerts b
                     WHERE b.product_id = a.product_id
                       AND b.mailed
                       AND b.notified_at > now() - interval '1 hour')
      FROM stock_alerts a
      JOIN products p ON p.id = a.product_id
      JOIN stores s ON s.id = a.store_id
      JOIN users u ON u.id = s.user_id
      WHERE a.notified_at IS NULL
      ORDER BY a.id
      LIMIT $1::bigint
      FOR UPDATE OF a SKIP LOCKED)sql",
                                  pg::Args(limit));
  if (!rows)
    co_return FailWrap("failed to claim stock alerts", rows.error());
  std::vector<Unnotified> out;
  out.reserve(static_cast<size_t>(rows->Size()));
  for (int i = 0; i < rows->Size(); ++i) {
    // Read by position: 0 to 8 follow the select list above, so a column added there shifts those
    // after it.
    out.push_back(Unnotified{.id = rows->Int(i, 0),
                             .product_id = std::string(rows->Text(i, 1)),
                             .product_name = std::string(rows->Text(i, 2)),
                             .sku = std::string(rows->Text(i, 3)),
                             .store_name = std::string(rows->Text(i, 4)),
                             .owner_email = std::string(rows->Text(i, 5)),
                             .stock_at_open = rows->Int(i, 6),
                             .threshold = rows->Int(i, 7),
                             .mailed_within_hour = rows->Bool(i, 8)});
  }
  co_return out;
}

Task<Result<>> StockAlertRepository::MarkNotified(const Context& ctx, int64_t id, bool mailed) {
  // notified_at is set without a mail too, or the alert would be claimed again; mailed keeps the
  // difference for the hour check. An id that matches no row still counts as success.
  auto rows = co_await db_->Query(ctx, R"sql(
      UPDATE stock_alerts
      SET notified_at = now(),
          mailed = $2
      WHERE id = $1)sql",
                                  pg::Args(id, mailed));
  if (!rows)
    co_return FailWrap("failed to mark stock alert", rows.error());
  co_return Result<>{};
}

}  // namespace repository
