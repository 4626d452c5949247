/*
 * Answers two period reports with one SQL statement each and turns the returned rows into report
 * structures. Grouping, ranking and day arithmetic happen in the database; the C++ side reads
 * cells by position, so a select list and the loop below it must change together. Sales figures
 * come from the per-day table, product figures from the order lines themselves. Both results also
 * carry the store's time zone, and a failed statement or sum ends the call with an error instead
 * of a partial report.
 */
#include "internal/reports/report_repository.hpp"
#include "internal/database/rows.hpp"

namespace repository {

// A sale is an order neither cancelled nor refunded, counted on the local day it was placed. The
// buckets come from generate_series, so a bucket without orders is a row of zeros; the figures
// are the store's days (store_sales_days, kept by the orders' own writes), so a period costs
// its days, not its orders.
Task<Result<ReportRepository::SalesBuckets>> ReportRepository::GetSalesBuckets(
    const Context& ctx, const std::string& store_id, const ports::ReportQuery& q) {
  // Buckets start at the truncated from day, and greatest/least clip the labels to the period. By
  // week, 2024-05-01 to 2024-05-14 gives buckets from 04-29, 05-06 and 05-13, labelled 05-01 to
  // 05-05, 05-06 to 05-12 and 05-13 to 05-14. The day filter sits inside the days CTE, because a
  // WHERE after the LEFT JOIN would drop the buckets that have no days.
  auto rows = co_await db_->ScanStale(ctx, R"sql(
      WITH clock AS MATERIALIZED (
        SELECT store_zone($1) AS zone
      ),
      buckets AS (
        SELECT first::date AS bucket
        FROM generate_series(date_trunc($4, $2::date::timestamp),
                             $3::date::timestamp,
                             ('1 ' || $4)::interval) AS first
      ),
      days AS (
        SELECT date_trunc($4, d.day::timestamp)::date AS bucket,
               d.*
        FROM store_sales_days AS d
        WHERE d.store_id = $1
          AND d.day >= $2::date
          AND d.day <= $3::date
      )
      SELECT to_char(greatest(b.bucket, $2::date), 'YYYY-MM-DD'),
             to_char(least((b.bucket + ('1 ' || $4)::interval)::date - 1, $3::date), 'YYYY-MM-DD'),
             COALESCE(sum(d.subtotal), 0),
             COALESCE(sum(d.discounts), 0),
             COALESCE(sum(d.tax), 0),
             COALESCE(sum(d.total), 0),
             COALESCE(sum(d.cancelled_refunded), 0),
             COALESCE(sum(d.orders), 0),
             COALESCE(sum(d.items), 0),
             (SELECT zone FROM clock)
      FROM buckets AS b
      LEFT JOIN days AS d
        ON d.bucket = b.bucket
      GROUP BY b.bucket
      ORDER BY b.bucket)sql",
                                      pg::Args(store_id, q.from, q.to, q.interval));
  if (!rows)
    co_return FailWrap("failed to get the sales report", rows.error());
  SalesBuckets out;
  out.rows.reserve(static_cast<size_t>(rows->Size()));
  for (int i = 0; i < rows->Size(); ++i) {
    ports::SalesRow row;
    row.start = rows->Text(i, 0);
    row.end = rows->Text(i, 1);
    // Pairs each money column with the field it fills; the numbers are positions in the select
    // list above.
    for (auto [col, to] :
         {std::pair{2, &row.gross_sales}, std::pair{3, &row.discounts}, std::pair{4, &row.tax},
          std::pair{5, &row.total}, std::pair{6, &row.cancelled_refunded}}) {
      auto sum = rows::SumAt(*rows, i, col);
      if (!sum)
        co_return FailWrap("failed to sum the sales report", sum.error());
      *to = *sum;
    }
    row.orders = rows->Int(i, 7);
    row.items_sold = rows->Int(i, 8);
    // The zone is repeated on each row, so overwriting it is harmless; with no rows it stays
    // empty.
    out.timezone = rows->Text(i, 9);
    out.rows.push_back(std::move(row));
  }
  co_return out;
}

// One statement ranks the period's sold lines three ways; the name and SKU are those the lines
// were sold under (the product may have been renamed or deleted since).
Task<Result<ports::ProductReport>> ReportRepository::GetProductRanking(
    const Context& ctx, const std::string& store_id, const ports::ReportQuery& q) {
  // The period is half open, from local midnight of the first day to local midnight after the
  // last, so from and to on the same day cover that whole day. The LEFT JOIN keeps lines whose
  // product row is gone, under an empty category. A product sold under several names gets one of
  // them through max(). product_id as the last sort key decides ties, so the LIMIT cuts at the
  // same place each time.
  auto rows = co_await db_->ScanStale(ctx, R"sql(
      WITH clock AS MATERIALIZED (
        SELECT store_zone($1) AS zone
      ),
      sold AS (
        SELECT i.product_id,
               i.product_name,
               i.product_sku,
               COALESCE(p.category, '') AS category,
               i.quantity,
               i.total_price
        FROM clock, orders AS o
        JOIN order_items AS i
          ON i.order_id = o.id
        LEFT JOIN products AS p
          ON p.id = i.product_id
        WHERE o.store_id = $1
          AND o.status != 'CANCELLED'
          AND o.payment_status != 'REFUNDED'
          AND o.created_at >= local_midnight($2::date, clock.zone)
          AND o.created_at < local_midnight($3::date + 1, clock.zone)
      ),
      per_product AS (
        SELECT product_id,
               max(product_name) AS name,
               max(product_sku) AS sku,
               sum(quantity) AS quantity,
               sum(total_price) AS revenue
        FROM sold
        GROUP BY product_id
      )
      (SELECT 'revenue', product_id::text, name, sku, quantity, revenue
       FROM per_product
       ORDER BY revenue DESC, quantity DESC, product_id
       LIMIT $4)
      UNION ALL
      (SELECT 'quantity', product_id::text, name, sku, quantity, revenue
       FROM per_product
       ORDER BY quantity DESC, revenue DESC, product_id
       LIMIT $4)
      UNION ALL
      (SELECT 'category', NULL, category, '', sum(quantity), sum(total_price)
       FROM sold
       GROUP BY category
       ORDER BY sum(total_price) DESC, category
       LIMIT $4)
      UNION ALL
      (SELECT 'zone', NULL, zone, '', 0, 0
       FROM clock))sql",
                                      pg::Args(store_id, q.from, q.to, q.limit));
  if (!rows)
    co_return FailWrap("failed to get the product report", rows.error());
  ports::ProductReport report;
  report.from = q.from;
  report.to = q.to;
  for (int i = 0; i < rows->Size(); ++i) {
    const std::string_view ranking = rows->Text(i, 0);
    // This row comes even when nothing was sold, so an empty report still names its time zone. Its
    // figures are placeholders, hence the check before any sum is read.
    if (ranking == "zone") {
      report.timezone = rows->Text(i, 2);
      continue;
    }
    auto revenue = rows::SumAt(*rows, i, 5);
    if (!revenue)
      co_return FailWrap("failed to sum the product report", revenue.error());
    // Category rows reuse the name column for the category and have no product id.
    if (ranking == "category") {
      report.by_category.push_back(
          ports::CategoryRank{std::string(rows->Text(i, 2)), rows->Int(i, 4), *revenue});
      continue;
    }
    // Only the two product rankings get this far; rows are appended in the order they arrive,
    // which keeps the ranking. A null SKU becomes an empty string.
    ports::ProductRank rank{rows->OptText(i, 1), std::string(rows->Text(i, 2)),
                            rows->OptText(i, 3).value_or(""), rows->Int(i, 4), *revenue};
    (ranking == "revenue" ? report.by_revenue : report.by_quantity).push_back(std::move(rank));
  }
  co_return report;
}

}  // namespace repository
