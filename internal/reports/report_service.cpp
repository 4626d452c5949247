/*
 * Builds the sales and product reports from what the repository returns. For sales, the raw
 * buckets are read, each is completed with net sales and average order value, and the raw figures
 * are summed into totals that are completed in the same way. A comparison runs that whole path a
 * second time for the previous period and sets the two totals against each other. The product
 * report needs no further arithmetic and passes straight through.
 */
#include "internal/reports/report_service.hpp"

#include <cmath>

namespace service {
namespace {

// The mean of total over n orders, rounded half up to the cent; zero without orders.
money::Money Average(money::Money total, int64_t n) {
  // Guards the division below: a bucket without orders has n = 0.
  if (n <= 0)
    return {};
  const int64_t cents = total.Cents();
  // Adds a cent when twice the remainder reaches n. 1001 cents over 2 orders is 500 remainder 1,
  // giving 501; 1000 over 3 is 333 remainder 1, giving 333.
  return money::Money::FromCents(cents / n + (2 * (cents % n) >= n ? 1 : 0));
}

// Fills in what follows from the summed figures.
Result<> Complete(ports::SalesRow& row) {
  auto net = money::Sub(row.gross_sales, row.discounts);
  if (!net)
    return FailWrap("failed to compute net sales", net.error());
  row.net_sales = *net;
  // The average is taken over total, not over the net sales computed just above.
  row.average_order_value = Average(row.total, row.orders);
  return {};
}

// The sum of the buckets' figures over the whole period.
Result<ports::SalesRow> Totals(const ports::ReportQuery& q,
                               const std::vector<ports::SalesRow>& buckets) {
  ports::SalesRow t;
  t.start = q.from;
  t.end = q.to;
  for (const ports::SalesRow& b : buckets) {
    // Each pair is a bucket's figure and the total it is added to; a new money figure in SalesRow
    // needs a pair here or its total stays zero.
    for (auto [from, to] :
         {std::pair{&b.gross_sales, &t.gross_sales}, std::pair{&b.discounts, &t.discounts},
          std::pair{&b.tax, &t.tax}, std::pair{&b.total, &t.total},
          std::pair{&b.cancelled_refunded, &t.cancelled_refunded}}) {
      auto sum = money::Add(*to, *from);
      if (!sum)
        return FailWrap("failed to total the sales report", sum.error());
      *to = *sum;
    }
    t.orders += b.orders;
    t.items_sold += b.items_sold;
  }
  // The average must come from the summed figures, not from the buckets' averages. One order of
  // 10.00 on one day and three totalling 6.00 on the next give 16.00 / 4 = 4.00, while averaging
  // 10.00 and 2.00 would give 6.00.
  if (auto done = Complete(t); !done)
    return Fail(done.error());
  return t;
}

// The change in percent, rounded to one decimal: from 300 to 100 is -0.6667, times 1000 rounds to
// -667, giving -66.7. There is no percentage against zero, so the result is then empty, even when
// both values are zero.
std::optional<double> Change(double now, double before) {
  if (before == 0)
    return std::nullopt;
  return std::round((now - before) / before * 1000) / 10;
}

// Cents serve as well as whole units here, since the unit cancels out in the ratio.
std::optional<double> Change(money::Money now, money::Money before) {
  return Change(static_cast<double>(now.Cents()), static_cast<double>(before.Cents()));
}

// The casts select the double overload; without them this function would call itself.
std::optional<double> Change(int64_t now, int64_t before) {
  return Change(static_cast<double>(now), static_cast<double>(before));
}

// Both rows must have been through Complete, because net_sales and average_order_value are
// compared too.
ports::SalesChange ChangeOf(const ports::SalesRow& now, const ports::SalesRow& before) {
  return ports::SalesChange{
      .gross_sales = Change(now.gross_sales, before.gross_sales),
      .discounts = Change(now.discounts, before.discounts),
      .tax = Change(now.tax, before.tax),
      .net_sales = Change(now.net_sales, before.net_sales),
      .total = Change(now.total, before.total),
      .cancelled_refunded = Change(now.cancelled_refunded, before.cancelled_refunded),
      .orders = Change(now.orders, before.orders),
      .items_sold = Change(now.items_sold, before.items_sold),
      .average_order_value = Change(now.average_order_value, before.average_order_value),
  };
}

}  // namespace

Task<Result<ReportService::Period>> ReportService::SalesOf(const Context& ctx,
                                                           const std::string& store_id,
                                                           const ports::ReportQuery& q) {
  auto read = co_await reports_.GetSalesBuckets(ctx, store_id, q);
  if (!read)
    co_return FailWrap("failed to get the sales report", read.error());
  Period period{std::move(read->timezone), std::move(read->rows), {}};
  // By reference, so the buckets are completed in place before they are handed out.
  for (ports::SalesRow& bucket : period.buckets) {
    if (auto done = Complete(bucket); !done)
      co_return Fail(done.error());
  }
  auto totals = Totals(q, period.buckets);
  if (!totals)
    co_return Fail(totals.error());
  period.totals = std::move(*totals);
  co_return period;
}

Task<Result<ports::SalesReport>> ReportService::Sales(const Context& ctx,
                                                      const std::string& store_id,
                                                      const ports::ReportQuery& q) {
  auto current = co_await SalesOf(ctx, store_id, q);
  if (!current)
    co_return Fail(current.error());
  ports::SalesReport report{.timezone = std::move(current->timezone),
                            .from = q.from,
                            .to = q.to,
                            .interval = q.interval,
                            .buckets = std::move(current->buckets),
                            .totals = std::move(current->totals),
                            .previous = std::nullopt};
  if (q.compare_previous) {
    // The comparison is a second, sequential read, and its failure fails the whole report even
    // though the current period is already known.
    const ports::ReportQuery before = q.Previous();
    auto previous = co_await SalesOf(ctx, store_id, before);
    if (!previous)
      co_return Fail(previous.error());
    // Has to be computed before the next line moves the previous totals away. Only those totals
    // are kept; the previous period's buckets are dropped.
    ports::SalesChange change = ChangeOf(report.totals, previous->totals);
    report.previous = ports::SalesComparison{std::move(previous->totals), change};
  }
  co_return report;
}

Task<Result<ports::ProductReport>> ReportService::Products(const Context& ctx,
                                                           const std::string& store_id,
                                                           const ports::ReportQuery& q) {
  auto report = co_await reports_.GetProductRanking(ctx, store_id, q);
  if (!report)
    co_return FailWrap("failed to get the product report", report.error());
  // The report is moved out, so its ranking lists are not copied.
  co_return std::move(*report);
}

}  // namespace service
