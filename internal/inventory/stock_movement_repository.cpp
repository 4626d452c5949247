/*
 * Builds and runs the SQL of the stock ledger. Move and Set are single statements of chained CTEs:
 * the product row is changed, the movement is inserted from that row, and OneMovement reads it
 * back, so without a product row there is no movement. The reads share Where and PageStatement,
 * which add to the parameter list as they add text; the placeholder numbers therefore depend on
 * the order of the calls, with the store as $1.
 */
#include "internal/inventory/stock_movement_repository.hpp"
#include "internal/database/rows.hpp"

namespace repository {
namespace {

using Movement = domain::StockMovement;

// The columns a movement is written with; the values come from the changed row and the cause.
constexpr std::string_view kInsertColumns = R"sql(
      INSERT INTO stock_movements (store_id, product_id, change, balance_after, reason, order_id,
                                   user_id, note))sql";

// The cause's parameters, from $first on: reason, order id, user id, note.
void AppendCause(pg::Params& args, const StockMovementRepository::Cause& cause) {
  // Four values are pushed even when empty, because the statements name them $4 to $7; three
  // parameters must be there before. An empty user id or note becomes NULL, since an empty string
  // would fail the uuid cast.
  args.emplace_back(record::WordOf(cause.reason));
  args.push_back(cause.order_id);
  args.push_back(cause.user_id.empty() ? std::nullopt : std::optional(cause.user_id));
  args.push_back(cause.note.empty() ? std::nullopt : std::optional(cause.note));
}

using Moved = StockMovementRepository::Moved;

// The movement written and, after its columns, the name of the product it moved.
std::string LoggedWithName() {
  // Continues an INSERT that the caller opened inside "logged AS (" and closes that parenthesis.
  // The name can be a scalar subquery because moved has one row at most.
  return R"sql(
      RETURNING )sql" +
         rows::Columns<Movement>() + R"sql()
      SELECT logged.*, (SELECT name FROM moved) AS product_name
      FROM logged)sql";
}

Result<std::optional<Moved>> OneMovement(Result<pg::Rows> rows, std::string_view failure) {
  if (!rows)
    return FailWrap(std::string(failure), rows.error());
  // No row is a success without a value: the product is missing, inactive or another store's.
  if (rows->Size() == 0)
    return std::optional<Moved>{};
  Moved out{.movement = record::ReadRow<Movement>(*rows, 0)};
  // Columns count from 0, so the name added after the movement's columns has their count as its
  // index.
  out.product_name = rows->Text(0, static_cast<int>(record::ColumnCount<Movement>()));
  return std::optional<Moved>(std::move(out));
}

// The WHERE clause of a history and its parameters ($1 is the store).
std::string Where(const ports::MovementFilter& f, pg::Params& args) {
  std::string where = R"sql(
      FROM stock_movements
      WHERE store_id = $1)sql";
  auto add = [&](std::string_view condition, std::optional<std::string> value) {
    // The value goes in first, so the new size is its placeholder number: with only the store in
    // args, the first condition gets $2. Values stay parameters and do not enter the SQL text.
    args.push_back(std::move(value));
    where += "\n        AND " + std::string(condition) + " $" + std::to_string(args.size());
  };
  if (f.product_id)
    add("product_id =", f.product_id);
  if (f.order_id)
    add("order_id =", f.order_id);
  if (f.reason)
    add("reason =", f.reason);
  // from is inclusive and to exclusive, so two ranges that meet share no movement.
  if (f.from)
    add("created_at >=", rows::TimeParam(*f.from));
  if (f.to)
    add("created_at <", rows::TimeParam(*f.to));
  // A date is the store's own day: from its local midnight to the next one. Each bound is a
  // subquery, so the zone is looked up once, not for every movement scanned.
  if (f.from_day) {
    args.push_back(f.from_day);
    where += "\n        AND created_at >= (SELECT local_midnight($" + std::to_string(args.size()) +
             "::date, store_zone($1)))";
  }
  if (f.to_day) {
    // The last day counts in full: the 10th gives everything before the midnight that starts the
    // 11th. One day is added to the date, not 24 hours to the time, so days of 23 or 25 hours come
    // out right.
    args.push_back(f.to_day);
    where += "\n        AND created_at < (SELECT local_midnight($" + std::to_string(args.size()) +
             "::date + 1, store_zone($1)))";
  }
  return where;
}

}  // namespace

Task<Result<std::optional<Moved>>> StockMovementRepository::Move(const Context& ctx,
                                                                 const std::string& store_id,
                                                                 const std::string& product_id,
                                                                 int64_t change,
                                                                 const Cause& cause) {
  pg::Params args = pg::Args(product_id, store_id, change);
  AppendCause(args, cause);
  // The update holds the row's lock and returns the new level, so balance_after fits even with
  // concurrent moves: from 10, a change of -3 and then one of -2 record 7 and 5.
  auto rows = co_await db_->Query(ctx,
                                  std::string(R"sql(
      WITH moved AS (
        UPDATE products
        SET stock_quantity = stock_quantity + $3
        WHERE id = $1
          AND store_id = $2
          AND is_active
        RETURNING id, store_id, stock_quantity, name),
      logged AS ()sql") + std::string(kInsertColumns) +
                                      R"sql(
      SELECT store_id, id, $3, stock_quantity, $4, $5::uuid, $6::uuid, $7
      FROM moved)sql" + LoggedWithName(),
                                  args);
  co_return OneMovement(std::move(rows), "failed to move stock");
}

Task<Result<std::optional<Moved>>> StockMovementRepository::Set(const Context& ctx,
                                                                const std::string& store_id,
                                                                const std::string& product_id,
                                                                int64_t quantity,
                                                                const Cause& cause) {
  pg::Params args = pg::Args(product_id, store_id, quantity);
  AppendCause(args, cause);
  // old locks the row and keeps the level before the update, so the difference cannot go stale.
  // With 12 in stock and a quantity of 5, the movement holds 5 - 12 = -7 and a balance of 5. An
  // equal quantity still writes a movement, with change 0.
  auto rows = co_await db_->Query(ctx,
                                  std::string(R"sql(
      WITH old AS (
        SELECT id, stock_quantity
        FROM products
        WHERE id = $1
          AND store_id = $2
          AND is_active
        FOR UPDATE),
      moved AS (
        UPDATE products p
        SET stock_quantity = $3
        FROM old
        WHERE p.id = old.id
        RETURNING p.id, p.store_id, $3 - old.stock_quantity AS change, p.name),
      logged AS ()sql") + std::string(kInsertColumns) +
                                      R"sql(
      SELECT store_id, id, change, $3, $4, $5::uuid, $6::uuid, $7
      FROM moved)sql" + LoggedWithName(),
                                  args);
  co_return OneMovement(std::move(rows), "failed to set stock");
}

Task<Result<>> StockMovementRepository::RecordInitial(const Context& ctx,
                                                      const domain::Product& product,
                                                      const std::string& user_id) {
  pg::Params args = pg::Args(product.id, product.store_id, product.stock_quantity);
  AppendCause(args, Cause{.reason = domain::kMovementInitial, .user_id = user_id});
  // $3 is both change and balance: a first stock of 40 is recorded as +40, leaving 40. The
  // products row is not touched, so it must already hold that stock; a second call would break the
  // sum of the movements.
  auto rows = co_await db_->Query(ctx, std::string(kInsertColumns) + R"sql(
      VALUES ($2, $1, $3, $3, $4, $5::uuid, $6::uuid, $7))sql",
                                  args);
  if (!rows)
    co_return FailWrap("failed to record initial stock", rows.error());
  co_return Result<>{};
}

// One movement more than a page, so the caller knows whether another page follows. A page below
// a cursor reads only its rows from the index, however long the history.
namespace {

// The statement of a page of a history: select (a select list) of the movements that pass the
// filter, newest first, page_size + 1 at most.
std::string PageStatement(std::string_view select, const ports::MovementFilter& filter,
                          pg::Params& args) {
  std::string sql = "SELECT " + std::string(select) + Where(filter, args);
  // A cursor takes the place of the page number: reading starts just below that id, so newer
  // movements do not shift the page.
  if (filter.after) {
    args.push_back(std::to_string(*filter.after));
    sql += "\n        AND id < $" + std::to_string(args.size());
  }
  args.push_back(std::to_string(filter.page_size + 1));
  sql += "\n      ORDER BY id DESC\n      LIMIT $" + std::to_string(args.size()) + "::bigint";
  if (!filter.after) {
    // The offset counts without the extra row: page 3 of 50 reads up to 51 rows from offset 100,
    // and the 51st is the first of page 4.
    args.push_back(std::to_string((filter.page - 1) * filter.page_size));
    sql += "\n      OFFSET $" + std::to_string(args.size()) + "::bigint";
  }
  return sql;
}

}  // namespace

Task<Result<std::vector<Movement>>> StockMovementRepository::List(
    const Context& ctx, const std::string& store_id, const ports::MovementFilter& filter) {
  pg::Params args = pg::Args(store_id);
  const std::string sql = PageStatement(rows::Columns<Movement>(), filter, args);
  auto rows = co_await db_->Scan(ctx, sql, args);
  if (!rows)
    co_return FailWrap("failed to list stock movements", rows.error());
  // The extra row stays in the result; the caller has to cut it off.
  std::vector<Movement> out;
  out.reserve(static_cast<size_t>(rows->Size()));
  for (int i = 0; i < rows->Size(); ++i)
    out.push_back(record::ReadRow<Movement>(*rows, i));
  co_return out;
}

Task<Result<std::vector<LedgerLine>>> StockMovementRepository::ListLines(
    const Context& ctx, const std::string& store_id, const ports::MovementFilter& filter) {
  pg::Params args = pg::Args(store_id);
  // The page is cut before the join, so products are looked up for its rows alone. The LEFT JOIN
  // keeps movements whose product is gone, and the outer ORDER BY is needed because a join need
  // not keep the inner order.
  const std::string sql = "SELECT " + record::SelectList<Movement>("page") + R"sql(,
             coalesce(products.name, ''),
             coalesce(products.sku, '')
      FROM ()sql" + PageStatement("*", filter, args) +
                          R"sql() AS page
      LEFT JOIN products
        ON products.store_id = $1
       AND products.id = page.product_id
      ORDER BY page.id DESC)sql";
  auto rows = co_await db_->Scan(ctx, sql, args);
  if (!rows)
    co_return FailWrap("failed to list stock movements", rows.error());
  const int named = record::ColumnCount<Movement>();
  std::vector<LedgerLine> out;
  out.reserve(static_cast<size_t>(rows->Size()));
  for (int i = 0; i < rows->Size(); ++i) {
    LedgerLine line;
    // Fills the base part only; the name and SKU come from the two columns after it.
    static_cast<Movement&>(line) = record::ReadRow<Movement>(*rows, i);
    line.product_name = rows->Text(i, named);
    line.sku = rows->Text(i, named + 1);
    out.push_back(std::move(line));
  }
  co_return out;
}

Task<Result<int64_t>> StockMovementRepository::Count(const Context& ctx,
                                                     const std::string& store_id,
                                                     const ports::MovementFilter& filter) {
  pg::Params args = pg::Args(store_id);
  // Cursor, page and page size play no part, so the total covers the whole filtered history.
  const std::string sql = "SELECT count(*)" + Where(filter, args);
  auto rows = co_await db_->Scan(ctx, sql, args);
  if (!rows)
    co_return FailWrap("failed to count stock movements", rows.error());
  co_return rows->Int(0, 0);
}

}  // namespace repository
