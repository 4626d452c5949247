#include <algorithm>
#include <cctype>

#include "internal/catalogue/product_repository.hpp"
#include "internal/database/rows.hpp"

namespace repository {
namespace {

// The FROM and WHERE of the store's active products a list shows, filtered by search (a literal
// substring of the name, SKU or description); args gets its values.
std::string ListedProducts(const std::string& store_id, const std::string& search,
                           pg::Params& args) {
  args = pg::Args(store_id, true);
  std::string where = R"sql(
      FROM products
      WHERE store_id = $1
        AND is_active = $2)sql";
  if (!search.empty()) {
    where += R"sql(
        AND (name ILIKE $3 OR sku ILIKE $3 OR description ILIKE $3))sql";
    args.push_back("%" + rows::LikeLiteral(search) + "%");
  }
  return where;
}

}  // namespace

Task<Result<>> ProductRepository::CreateProduct(const Context& ctx, domain::Product& p) {
  if (p.low_stock_threshold == 0)
    p.low_stock_threshold = 10;
  if (p.unit.empty())
    p.unit = "piece";
  if (p.status.empty())
    p.status = domain::kProductStatusActive;
  p.created_at = rows::OrNow(p.created_at);
  p.updated_at = rows::OrNow(p.updated_at);
  auto rows = co_await db_->Query(
      ctx, rows::InsertInto<domain::Product>("products") + " RETURNING id", record::Params(p));
  if (!rows)
    co_return FailWrap("failed to create product", rows.error());
  p.id = rows->Text(0, 0);
  co_return Result<>{};
}

Task<Result<std::optional<domain::Product>>> ProductRepository::GetProductByID(
    const Context& ctx, const std::string& store_id, const std::string& id, bool for_update) {
  // On one line: bench/run takes this statement from the server's log for its reference.
  std::string sql =
      "SELECT " + rows::Columns<domain::Product>() +
      R"sql( FROM products WHERE store_id = $1 AND id = $2 AND is_active = $3 ORDER BY id LIMIT 1)sql";
  if (for_update)
    sql += " FOR UPDATE";
  // A locking read runs alone; a plain one may share a pipeline. (Kept out of a conditional
  // expression: g++ 12 mishandles co_await in the branches of ?:.)
  Result<pg::Rows> rows;
  if (for_update)
    rows = co_await db_->Query(ctx, sql, pg::Args(store_id, id, true));
  else
    rows = co_await db_->ReadStale(ctx, sql, pg::Args(store_id, id, true));
  if (!rows)
    co_return FailWrap("failed to get product", rows.error());
  if (rows->Size() == 0)
    co_return std::optional<domain::Product>{};
  co_return std::optional<domain::Product>(record::ReadRow<domain::Product>(*rows, 0));
}

Task<Result<std::vector<domain::Product>>> ProductRepository::LockProducts(
    const Context& ctx, const std::string& store_id, const std::vector<std::string>& ids) {
  static const std::string kSql = "SELECT " + rows::Columns<domain::Product>() + R"sql(
      FROM products
      WHERE store_id = $1
        AND id = ANY(ARRAY(SELECT json_array_elements_text($2::json))::uuid[])
        AND is_active
      ORDER BY id
      FOR UPDATE)sql";
  auto rows = co_await db_->Query(ctx, kSql, pg::Args(store_id, rows::IdsJSON(ids)));
  if (!rows)
    co_return FailWrap("failed to lock products", rows.error());
  co_return rows::ReadAll<domain::Product>(*rows);
}

std::optional<int64_t> SearchCounts::Find(const std::string& store_id, const std::string& search,
                                          int64_t version) const {
  const std::lock_guard lock(mu_);
  auto kept = counts_.find(store_id + '\n' + search);
  if (kept == counts_.end() || kept->second.first != version)
    return std::nullopt;
  return kept->second.second;
}

void SearchCounts::Keep(const std::string& store_id, const std::string& search, int64_t version,
                        int64_t count) {
  const std::lock_guard lock(mu_);
  if (counts_.size() >= kMaxKept)
    counts_.clear();
  counts_[store_id + '\n' + search] = {version, count};
}

// One statement: the store's tally (its active products, the total of a list without search, and
// the catalogue's version) and the page. The page's ids are read from the listing index alone,
// so an offset skips index entries rather than rows; only the page's own rows are then read.
// A page past the end is the tally's row alone, its product columns null.
Task<Result<std::pair<std::vector<domain::Product>, int64_t>>>
ProductRepository::GetProductsByStoreID(const Context& ctx, const std::string& store_id,
                                        const ports::PaginationParams& params) {
  pg::Params args;
  const std::string where = ListedProducts(store_id, params.search, args);
  const int64_t page_size = params.page_size > 0 ? params.page_size : 20;
  const int64_t offset = params.page > 0 ? (params.page - 1) * page_size : 0;
  args.push_back(std::to_string(page_size));
  args.push_back(std::to_string(offset));
  const std::string limit = "$" + std::to_string(args.size() - 1);
  const std::string skip = "$" + std::to_string(args.size());
  const std::string sql = R"sql(
      SELECT c.active_products,
             c.version,
             )sql" + record::SelectList<domain::Product>("p") +
                          R"sql(
      FROM (SELECT COALESCE(max(active_products), 0) AS active_products,
                   COALESCE(max(version), 0) AS version
            FROM store_catalogues
            WHERE store_id = $1) AS c
      LEFT JOIN (
        SELECT *
        FROM products
        WHERE id IN (
          SELECT id)sql" + where +
                          R"sql(
          ORDER BY )sql" + rows::SortClause("products", params.sort_by, params.sort_dir) +
                          R"sql(
          LIMIT )sql" + limit +
                          R"sql(::bigint
          OFFSET )sql" + skip +
                          R"sql(::bigint)
      ) AS p ON true
      ORDER BY )sql" + rows::SortClause("products", params.sort_by, params.sort_dir, "p");
  auto page = co_await db_->ScanStale(ctx, sql, args);
  if (!page)
    co_return FailWrap("failed to get products", page.error());
  std::vector<domain::Product> products;
  products.reserve(static_cast<size_t>(page->Size()));
  for (int i = 0; i < page->Size(); ++i) {
    if (!page->IsNull(i, 2))
      products.push_back(record::ReadRow<domain::Product>(*page, i, 2));
  }
  int64_t total = page->Int(0, 0);
  if (!params.search.empty()) {
    auto counted = co_await CountMatches(ctx, store_id, params.search, page->Int(0, 1));
    if (!counted)
      co_return Fail(counted.error());
    total = *counted;
  }
  co_return std::pair{std::move(products), total};
}

Task<Result<int64_t>> ProductRepository::CountMatches(const Context& ctx,
                                                      const std::string& store_id,
                                                      const std::string& search, int64_t version) {
  // Inside a transaction the version may be one of its own writes, never committed.
  const bool shared = db_ == exec_.get();
  if (shared) {
    if (auto kept = search_counts_->Find(store_id, search, version))
      co_return *kept;
  }
  pg::Params args;
  const std::string sql = R"sql(
      SELECT count(*),
             (SELECT COALESCE(max(version), 0)
              FROM store_catalogues
              WHERE store_id = $1))sql" +
                          ListedProducts(store_id, search, args);
  auto count = co_await db_->ScanStale(ctx, sql, args);
  if (!count)
    co_return FailWrap("failed to count products", count.error());
  if (shared)
    search_counts_->Keep(store_id, search, count->Int(0, 1), count->Int(0, 0));
  co_return count->Int(0, 0);
}

// Newest first, by key: each page starts after the last row of the one before, so an export of
// any length costs one index range per page.
Task<Result<std::vector<domain::Product>>> ProductRepository::ExportPage(
    const Context& ctx, const std::string& store_id, const std::string& search,
    const domain::Product* after, int64_t limit) {
  pg::Params args;
  std::string sql =
      "SELECT " + rows::Columns<domain::Product>() + ListedProducts(store_id, search, args);
  rows::NewestFirstAfter(sql, args, after, limit);
  auto rows = co_await db_->ScanStale(ctx, sql, args);
  if (!rows)
    co_return FailWrap("failed to export products", rows.error());
  co_return rows::ReadAll<domain::Product>(*rows);
}

Task<Result<>> ProductRepository::LockImports(const Context& ctx, const std::string& store_id) {
  auto locked = co_await db_->Query(ctx, "SELECT pg_advisory_xact_lock(hashtext($1))",
                                    pg::Args("product-import:" + store_id));
  if (!locked)
    co_return FailWrap("failed to take the import turn", locked.error());
  co_return Result<>{};
}

// Locked in id order, as LockProducts does, so two imports never wait on each other in opposite
// orders.
Task<Result<std::vector<domain::Product>>> ProductRepository::GetProductsByIDOrSKU(
    const Context& ctx, const std::string& store_id, const std::vector<std::string>& ids,
    const std::vector<std::string>& skus, bool for_update) {
  std::string sql = "SELECT " + rows::Columns<domain::Product>() + R"sql(
      FROM products
      WHERE store_id = $1
        AND is_active = $2
        AND (id = ANY(ARRAY(SELECT json_array_elements_text($3::json))::uuid[])
          OR sku = ANY(ARRAY(SELECT json_array_elements_text($4::json))))
      ORDER BY id)sql";
  if (for_update)
    sql += "\n      FOR UPDATE";
  auto rows = co_await db_->Query(
      ctx, sql, pg::Args(store_id, true, rows::IdsJSON(ids), rows::IdsJSON(skus)));
  if (!rows)
    co_return FailWrap("failed to find products by id or SKU", rows.error());
  co_return rows::ReadAll<domain::Product>(*rows);
}

Task<Result<std::vector<domain::Product>>> ProductRepository::GetLowStockProducts(
    const Context& ctx, const std::string& store_id, int64_t threshold) {
  auto rows = co_await db_->ScanStale(ctx, "SELECT " + rows::Columns<domain::Product>() + R"sql(
      FROM products
      WHERE store_id = $1
        AND is_active = $2
        AND stock_quantity <= $3
      ORDER BY stock_quantity ASC)sql",
                                      pg::Args(store_id, true, threshold));
  if (!rows)
    co_return FailWrap("failed to get low stock products", rows.error());
  std::vector<domain::Product> out;
  out.reserve(static_cast<size_t>(rows->Size()));
  for (int i = 0; i < rows->Size(); ++i)
    out.push_back(record::ReadRow<domain::Product>(*rows, i));
  co_return out;
}

// One statement reads the row (locked), writes the patch's columns and returns both versions.
// The stock is never in a patch: it changes only with its movement (StockMovementRepository).
Task<Result<std::optional<record::Change<domain::Product>>>> ProductRepository::PatchProduct(
    const Context& ctx, const std::string& store_id, const std::string& id,
    const record::Patch<domain::Product>& patch) {
  pg::Params args = pg::Args(store_id, id);
  const std::string sql = record::PatchStatement("products", patch, args, "is_active");
  auto rows = co_await db_->Query(ctx, sql, args);
  if (!rows)
    co_return FailWrap("failed to update product", rows.error());
  co_return record::ReadChange<domain::Product>(*rows);
}

Task<Result<std::optional<std::string>>> ProductRepository::DeleteProduct(
    const Context& ctx, const std::string& store_id, const std::string& id) {
  auto rows = co_await db_->Query(ctx, R"sql(
      UPDATE products
      SET is_active = false,
          updated_at = $3::timestamptz
      WHERE store_id = $1
        AND id = $2
        AND is_active
      RETURNING name)sql",
                                  pg::Args(store_id, id, rows::TimeParam(timeutil::Now())));
  if (!rows)
    co_return FailWrap("failed to delete product", rows.error());
  if (rows->Size() == 0)
    co_return std::optional<std::string>{};
  co_return std::optional<std::string>(rows->Text(0, 0));
}

Task<Result<int64_t>> ProductRepository::CountProductsByStoreID(const Context& ctx,
                                                                const std::string& store_id) {
  auto rows = co_await db_->ScanStale(ctx, R"sql(
      SELECT count(*)
      FROM products
      WHERE store_id = $1
        AND is_active = $2)sql",
                                      pg::Args(store_id, true));
  if (!rows)
    co_return FailWrap("failed to count products", rows.error());
  co_return rows->Int(0, 0);
}

}  // namespace repository
