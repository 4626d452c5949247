/*
 * Keeps products in the products table and turns its rows back into domain::Product. Two
 * positional contracts hold it together: the select list and the reader that walks it by offset,
 * and the INSERT placeholders and the function that fills them; each pair must change together.
 * Writes and locking reads go through db_->Query, plain reads through db_->Read. Deleting only
 * clears is_active, and the lookups, lists and counts ask for active rows. A failed statement
 * comes back as an error in the Result with a short message, while a product that is not found is
 * an empty optional.
 */
#include <algorithm>
#include <cctype>

#include "internal/repository/product_rows.hpp"
#include "internal/repository/repository.hpp"
#include "internal/repository/rows.hpp"

namespace repository {

// Builds 24 expressions in the fixed order ReadProduct expects. Alias "p" gives "p.id, p.store_id,
// ..." for joins, where bare names could be ambiguous; an empty alias gives plain names. Nullable
// scalars are coalesced so that a null arrives as an empty string, 0 or false. Arrays and seo
// travel as JSON text and may still be null, and timestamps travel as epoch seconds.
std::string ProductColumns(std::string_view alias) {
  const std::string a = alias.empty() ? "" : std::string(alias) + ".";
  return a + "id, " + a + "store_id, " + a + "name, coalesce(" + a + "slug, ''), coalesce(" + a +
         "sku, ''), coalesce(" + a + "description, ''), " + a + "price, coalesce(" + a +
         "cost_price, 0), coalesce(" + a + "compare_at_price, 0), coalesce(" + a +
         "stock_quantity, 0), coalesce(" + a + "low_stock_threshold, 0), coalesce(" + a +
         "category, ''), coalesce(" + a + "sub_category, ''), array_to_json(" + a +
         "tags)::text, array_to_json(" + a + "images)::text, coalesce(" + a +
         "weight, 0), coalesce(" + a + "dimensions, ''), coalesce(" + a + "unit, ''), coalesce(" +
         a + "status, ''), coalesce(" + a + "allow_backorder, false), coalesce(" + a +
         "has_variants, false), " + a + "seo::text, extract(epoch from " + a +
         "created_at), extract(epoch from " + a + "updated_at)";
}

// Reads row i from column c0 on, at offsets 0 to 23 in the order of ProductColumns. In a join that
// selects two columns before the product, c0 is 2, price is at 8 and the first column after the
// product is 26. Adding a column in the middle of the list shifts the offsets of those behind it.
domain::Product ReadProduct(const pg::Rows& r, int i, int c0) {
  domain::Product p;
  p.id = r.Text(i, c0 + 0);
  p.store_id = r.Text(i, c0 + 1);
  p.name = r.Text(i, c0 + 2);
  p.slug = r.Text(i, c0 + 3);
  p.sku = r.Text(i, c0 + 4);
  p.description = r.Text(i, c0 + 5);
  p.price = rows::MoneyAt(r, i, c0 + 6);
  p.cost_price = rows::MoneyAt(r, i, c0 + 7);
  p.compare_at_price = rows::MoneyAt(r, i, c0 + 8);
  p.stock_quantity = r.Int(i, c0 + 9);
  p.low_stock_threshold = r.Int(i, c0 + 10);
  p.category = r.Text(i, c0 + 11);
  p.sub_category = r.Text(i, c0 + 12);
  p.tags = rows::TextList(r, i, c0 + 13);
  p.images = rows::TextList(r, i, c0 + 14);
  p.weight = r.Double(i, c0 + 15);
  p.dimensions = r.Text(i, c0 + 16);
  p.unit = r.Text(i, c0 + 17);
  p.status.value = r.Text(i, c0 + 18);
  p.allow_backorder = r.Bool(i, c0 + 19);
  p.has_variants = r.Bool(i, c0 + 20);
  // seo is selected without a coalesce, so a null column is told apart here and leaves p.seo unset
  // instead of filled with blank members.
  if (!r.IsNull(i, c0 + 21)) {
    const auto seo = rows::JsonObject(r, i, c0 + 21);
    p.seo = domain::StoreSEO{rows::Member(seo, "meta_title"), rows::Member(seo, "meta_description"),
                             rows::Member(seo, "keywords"), rows::Member(seo, "og_image")};
  }
  p.created_at = rows::TimeAt(r, i, c0 + 22);
  p.updated_at = rows::TimeAt(r, i, c0 + 23);
  return p;
}

namespace {

// The order of the arguments is the numbering in kProductInsert: id is $1, store_id $2, price $6,
// tags $19 and seo $24. It differs from the order of ProductColumns, so the two cannot be swapped.
// An empty id is sent as null, which makes the statement generate one; an unset seo is sent as
// null too.
pg::Params ProductParams(const domain::Product& p) {
  std::optional<std::string> seo;
  if (p.seo)
    seo = domain::ToJSON(*p.seo);
  return pg::Args(p.id.empty() ? std::nullopt : std::optional<std::string>(p.id), p.store_id,
                  p.name, p.sku, p.description, p.price, p.cost_price, p.stock_quantity,
                  p.low_stock_threshold, p.category, p.weight, p.unit, p.allow_backorder,
                  rows::TimeParam(p.created_at), rows::TimeParam(p.updated_at), p.slug,
                  p.compare_at_price, p.sub_category, rows::TextListParam(p.tags),
                  rows::TextListParam(p.images), p.dimensions, p.status.value, p.has_variants, seo);
}

// Lists travel as JSON text and are unpacked into arrays: ["a","b"] becomes {a,b}. The CASE keeps
// a null list null; without it the subselect would yield no elements and the column would get an
// empty array. CreateProduct and UpdateProduct append their own endings, so the text must stop
// right after the VALUES list.
constexpr const char* kProductInsert =
    "INSERT INTO products (id, store_id, name, sku, description, price, cost_price, "
    "stock_quantity, "
    "low_stock_threshold, category, weight, unit, allow_backorder, created_at, updated_at, slug, "
    "compare_at_price, "
    "sub_category, tags, images, dimensions, status, has_variants, seo) "
    "VALUES (coalesce($1::uuid, gen_random_uuid()), $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, "
    "$13, "
    "$14::timestamptz, $15::timestamptz, $16, $17, $18, CASE WHEN $19::json IS NULL THEN NULL ELSE "
    "ARRAY(SELECT json_array_elements_text($19::json))::varchar[] END, "
    "CASE WHEN $20::json IS NULL THEN NULL ELSE ARRAY(SELECT json_array_elements_text($20::json)) "
    "END, $21, $22, $23, $24::jsonb)";

}  // namespace

// Fills defaults into the caller's product before writing it, so after success p matches the
// stored values it supplied. A coroutine keeps only the reference, so p must outlive the task.
Task<Result<>> Repository::CreateProduct(const Context& ctx, domain::Product& p) {
  // Zero counts as "not given": a product created with threshold 0 is stored with 10.
  if (p.low_stock_threshold == 0)
    p.low_stock_threshold = 10;
  if (p.unit.empty())
    p.unit = "piece";
  if (p.status.empty())
    p.status = domain::kProductStatusActive;
  p.created_at = rows::OrNow(p.created_at);
  p.updated_at = rows::OrNow(p.updated_at);
  auto rows =
      co_await db_->Query(ctx, std::string(kProductInsert) + " RETURNING id", ProductParams(p));
  if (!rows)
    co_return FailWrap("failed to create product", rows.error());
  // The id is read back because the database may have generated it; on failure p.id is left as it
  // was.
  p.id = rows->Text(0, 0);
  co_return Result<>{};
}

// Finds an active product by id alone, whatever its store. The lock taken with for_update lasts
// until the transaction ends, so it protects a later write only when both run in the same
// transaction.
Task<Result<std::optional<domain::Product>>> Repository::GetProductByID(const Context& ctx,
                                                                        const std::string& id,
                                                                        bool for_update) {
  std::string sql = std::string("SELECT ") + ProductColumns("") +
                    " FROM products WHERE id = $1 AND is_active = $2 ORDER BY id LIMIT 1";
  // FOR UPDATE has to follow LIMIT, so it is appended last.
  if (for_update)
    sql += " FOR UPDATE";
  // A locking read runs alone; a plain one may share a pipeline. (Kept out of a conditional
  // expression: g++ 12 mishandles co_await in the branches of ?:.)
  Result<pg::Rows> rows;
  if (for_update)
    rows = co_await db_->Query(ctx, sql, pg::Args(id, true));
  else
    rows = co_await db_->Read(ctx, sql, pg::Args(id, true));
  if (!rows)
    co_return FailWrap("failed to get product", rows.error());
  if (rows->Size() == 0)
    co_return std::optional<domain::Product>{};
  co_return std::optional<domain::Product>(ReadProduct(*rows, 0, 0));
}

// Locks rows in id order, so two transactions that want products A and B both start with A and
// cannot deadlock on each other here. Duplicate ids lock their row once and unknown ids are
// skipped without an error; text that is not a UUID fails the statement.
Task<Result<>> Repository::LockProducts(const Context& ctx, const std::vector<std::string>& ids) {
  const pg::Params args = pg::Args(rows::IdsJSON(ids));
  auto locked = co_await db_->Query(
      ctx,
      "SELECT id FROM products WHERE id = ANY(ARRAY(SELECT json_array_elements_text($1::json))"
      "::uuid[]) ORDER BY id FOR UPDATE",
      args);
  if (!locked)
    co_return FailWrap("failed to lock products", locked.error());
  co_return Result<>{};
}

Task<Result<std::pair<std::vector<domain::Product>, int64_t>>> Repository::GetProductsByStoreID(
    const Context& ctx, const std::string& store_id, const ports::PaginationParams& params) {
  // The count and the page share this condition, so the total covers the same filter as the rows.
  std::string where = " FROM products WHERE store_id = $1 AND is_active = $2";
  pg::Params args = pg::Args(store_id, true);
  if (!params.search.empty()) {
    where += " AND (name ILIKE $3 OR sku ILIKE $3 OR description ILIKE $3)";
    // One argument serves all three comparisons: "mug" is sent as "%mug%" and matches anywhere in
    // the name, SKU or description, ignoring case.
    args.push_back("%" + params.search + "%");
  }
  // Runs before the paging arguments are added, since PostgreSQL rejects a statement given more
  // parameters than it uses.
  auto count = co_await db_->Read(ctx, "SELECT count(*)" + where, args);
  if (!count)
    co_return FailWrap("failed to count products", count.error());
  const int64_t page_size = params.page_size > 0 ? params.page_size : 20;
  // Pages start at 1: page 3 of 20 skips 40 rows. Page 0 or below reads from the start.
  const int64_t offset = params.page > 0 ? (params.page - 1) * page_size : 0;
  args.push_back(std::to_string(page_size));
  args.push_back(std::to_string(offset));
  // The limit is the last argument but one. Without a search there are four arguments, giving
  // LIMIT $3 OFFSET $4; with one there are five, giving LIMIT $4 OFFSET $5.
  const std::string n = std::to_string(args.size() - 1);
  // The sort is spliced in as text because a placeholder can stand only for a value, not for a
  // column or direction.
  const std::string sql = std::string("SELECT ") + ProductColumns("") + where + " ORDER BY " +
                          rows::SortClause("products", params.sort_by, params.sort_dir) +
                          " LIMIT $" + n + "::bigint OFFSET $" + std::to_string(args.size()) +
                          "::bigint";
  auto page = co_await db_->Read(ctx, sql, args);
  if (!page)
    co_return FailWrap("failed to get products", page.error());
  std::vector<domain::Product> products;
  products.reserve(static_cast<size_t>(page->Size()));
  for (int i = 0; i < page->Size(); ++i)
    products.push_back(ReadProduct(*page, i, 0));
  co_return std::pair{std::move(products), count->Int(0, 0)};
}

// Compares with the caller's threshold, not the product's own low_stock_threshold. The bound is
// inclusive: 5 returns stocks of 5 and 4 but not 6, lowest first.
Task<Result<std::vector<domain::Product>>> Repository::GetLowStockProducts(
    const Context& ctx, const std::string& store_id, int64_t threshold) {
  auto rows = co_await db_->Read(
      ctx,
      std::string("SELECT ") + ProductColumns("") +
          " FROM products WHERE store_id = $1 AND is_active = $2 AND stock_quantity <= $3 "
          "ORDER BY stock_quantity ASC",
      pg::Args(store_id, true, threshold));
  if (!rows)
    co_return FailWrap("failed to get low stock products", rows.error());
  std::vector<domain::Product> out;
  for (int i = 0; i < rows->Size(); ++i)
    out.push_back(ReadProduct(*rows, i, 0));
  co_return out;
}

// Writes through an upsert: a row with the same id has its listed columns replaced, and an id
// without a row is inserted. Pass a complete product, since blank fields overwrite stored ones and
// CreateProduct's defaults are not applied. is_active is not in the list, so an update leaves it
// alone.
Task<Result<>> Repository::UpdateProduct(const Context& ctx, domain::Product& p) {
  p.updated_at = timeutil::Now();
  auto rows = co_await db_->Query(
      ctx,
      std::string(kProductInsert) +
          " ON CONFLICT (id) DO UPDATE SET store_id = EXCLUDED.store_id, name = EXCLUDED.name, "
          "sku = EXCLUDED.sku, description = EXCLUDED.description, price = EXCLUDED.price, "
          "cost_price = EXCLUDED.cost_price, stock_quantity = EXCLUDED.stock_quantity, "
          "low_stock_threshold = EXCLUDED.low_stock_threshold, category = EXCLUDED.category, "
          "weight = EXCLUDED.weight, unit = EXCLUDED.unit, allow_backorder = "
          "EXCLUDED.allow_backorder, "
          "created_at = EXCLUDED.created_at, updated_at = EXCLUDED.updated_at, slug = "
          "EXCLUDED.slug, "
          "compare_at_price = EXCLUDED.compare_at_price, sub_category = EXCLUDED.sub_category, "
          "tags = EXCLUDED.tags, images = EXCLUDED.images, dimensions = EXCLUDED.dimensions, "
          "status = EXCLUDED.status, has_variants = EXCLUDED.has_variants, seo = EXCLUDED.seo",
      ProductParams(p));
  if (!rows)
    co_return FailWrap("failed to update product", rows.error());
  co_return Result<>{};
}

// The row stays in the table, so anything that refers to it by id still finds it.
Task<Result<>> Repository::DeleteProduct(const Context& ctx, const std::string& id) {
  auto rows = co_await db_->Query(
      ctx, "UPDATE products SET is_active = false, updated_at = $2::timestamptz WHERE id = $1",
      pg::Args(id, rows::TimeParam(timeutil::Now())));
  if (!rows)
    co_return FailWrap("failed to delete product", rows.error());
  co_return Result<>{};
}

// Adds the signed change inside the database rather than writing back a value read earlier, so
// concurrent changes add up: 10 with -3 and +5 ends at 12 in either order.
Task<Result<>> Repository::UpdateProductStock(const Context& ctx, const std::string& id,
                                              int64_t change) {
  auto rows = co_await db_->Query(
      ctx, "UPDATE products SET stock_quantity = stock_quantity + $2 WHERE id = $1",
      pg::Args(id, change));
  if (!rows)
    co_return FailWrap("failed to update product stock", rows.error());
  co_return Result<>{};
}

Task<Result<std::optional<int64_t>>> Repository::SetProductStock(const Context& ctx,
                                                                 const std::string& store_id,
                                                                 const std::string& id,
                                                                 int64_t quantity) {
  // The subselect locks the row and captures its stock before the update, because a plain column
  // in RETURNING would give the new value. Setting 7 to 12 returns 7, from which a caller can work
  // out the change of 5.
  auto rows = co_await db_->Query(ctx,
                                  "UPDATE products p SET stock_quantity = $3 FROM (SELECT id, "
                                  "stock_quantity AS old FROM products "
                                  "WHERE id = $1 AND store_id = $2 AND is_active FOR UPDATE) o "
                                  "WHERE p.id = o.id RETURNING o.old",
                                  pg::Args(id, store_id, quantity));
  if (!rows)
    co_return FailWrap("failed to update product stock", rows.error());
  // No row means the id is unknown, belongs to another store or is inactive; nothing was written
  // then.
  if (rows->Size() == 0)
    co_return std::optional<int64_t>{};
  co_return std::optional<int64_t>(rows->Int(0, 0));
}

Task<Result<int64_t>> Repository::CountProductsByStoreID(const Context& ctx,
                                                         const std::string& store_id) {
  auto rows = co_await db_->Read(
      ctx, "SELECT count(*) FROM products WHERE store_id = $1 AND is_active = $2",
      pg::Args(store_id, true));
  if (!rows)
    co_return FailWrap("failed to count products", rows.error());
  // count(*) yields one row even when nothing matches, so no size check is needed.
  co_return rows->Int(0, 0);
}

}  // namespace repository
