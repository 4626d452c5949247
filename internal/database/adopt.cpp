/*
 * Brings an existing PostgreSQL schema to a fixed declared shape by comparing it with the catalog
 * and issuing DDL for the differences. Define builds the declaration, which keeps types and
 * defaults both as DDL text and as the catalog prints them, so that comparing is plain string
 * equality. Aligner walks the tables in declared order: it creates a missing one whole and widens
 * an existing one by columns, then foreign keys, then indexes. Its DDL goes through Change, which
 * counts the statements. The first error ends the walk and is returned, leaving commit or rollback
 * to the owner of the transaction.
 */
#include "internal/database/adopt.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace repository::adoption {
namespace {

// Migration 1's shape as data, frozen: it is what an earlier build's database is aligned to and
// never changes again (the migrations tests check that aligning reaches exactly what
// migrations/0001_initial_schema.sql creates). Later schema changes are numbered migrations, not
// edits here.

struct ColumnDef {
  std::string name;
  std::string type;         // as written in DDL
  // AlignColumn compares this text with the catalog's exactly, so a different spelling of the same
  // type would still cause an ALTER.
  std::string stored_type;  // as the catalog reports it (format_type)
  bool not_null = false;
  std::string default_expr;    // as written in DDL; empty: none
  std::string stored_default;  // as the catalog reports it (pg_get_expr)
};

struct IndexDef {
  // Widen looks an index up by this name alone: one that already has the name is kept without
  // comparing its columns.
  std::string name;
  bool unique = false;
  // In key order, which matters: {"store_id", "created_at"} keeps one store's rows together,
  // sorted by time.
  std::vector<std::string> columns;
  // The operator class of the last column, when not the default one.
  std::string last_opclass = "";
};

struct ForeignKeyDef {
  std::string name;
  std::string column;
  std::string references;  // table whose id it names
};

struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<ForeignKeyDef> foreign_keys;
  std::vector<IndexDef> indexes;
};

// The type as the catalog's format_type() writes it.
std::string StoredType(const std::string& type) {
  // Only the leading type name is replaced and the rest is carried over: decimal(12,2) becomes
  // numeric(12,2), and varchar[] becomes character varying[]. Types not listed, such as uuid or
  // bigint, are returned as they are.
  static const std::pair<std::string, std::string> kNames[] = {
      {"varchar", "character varying"},
      {"timestamptz", "timestamp with time zone"},
      {"decimal", "numeric"}};
  for (const auto& [from, to] : kNames) {
    if (type.rfind(from, 0) == 0)
      return to + type.substr(from.size());
  }
  return type;
}

// The default as the catalog's pg_get_expr() writes it: literals of text types carry a cast.
std::string StoredDefault(const std::string& type, const std::string& expr) {
  // Numbers, true/false and function calls are compared as written; only a quoted literal gets the
  // cast.
  if (expr.empty() || expr.front() != '\'')
    return expr;
  const std::string stored = StoredType(type);
  // The cast names the type without its length: 'customer' on a varchar(20) column becomes
  // 'customer'::character varying.
  const size_t paren = stored.find('(');
  return expr + "::" + (paren == std::string::npos ? stored : stored.substr(0, paren));
}

ColumnDef Col(std::string name, const std::string& type, bool not_null = false,
              const std::string& def = "") {
  // Both catalog forms are derived here, so a column is declared once, in DDL spelling, and the
  // two spellings cannot drift apart.
  ColumnDef c{std::move(name), type, StoredType(type), not_null, def, StoredDefault(type, def)};
  return c;
}

// Marked NOT NULL because the catalog reports a primary key column that way; ColumnDDL leaves the
// words out for this name.
ColumnDef Id() {
  return Col("id", "uuid", true, "gen_random_uuid()");
}

IndexDef Idx(const std::string& table, const std::string& column) {
  return IndexDef{"idx_" + table + "_" + column, false, {column}};
}

IndexDef Unique(std::string name, std::vector<std::string> columns) {
  return IndexDef{std::move(name), true, std::move(columns)};
}

// The order of the tables is the order of creation. A table must come after those its foreign keys
// name, since CREATE TABLE carries the constraints inline: users before stores, products and
// orders before order_items.
std::vector<TableDef> Define() {
  std::vector<TableDef> t;
  // The unique index on email has no WHERE clause, so a row with deleted_at set still holds its
  // address and a second row cannot take it.
  t.push_back(TableDef{
      "users",
      {Id(), Col("email", "text", true), Col("password_hash", "text", true),
       Col("first_name", "varchar(100)"), Col("last_name", "varchar(100)"),
       Col("phone", "varchar(20)"), Col("avatar", "varchar(500)"),
       Col("is_active", "boolean", false, "true"), Col("email_verified", "boolean", false, "false"),
       Col("created_at", "timestamptz"), Col("updated_at", "timestamptz"),
       Col("deleted_at", "timestamptz"), Col("role", "varchar(20)", false, "'customer'"),
       Col("is_email_verified", "boolean", false, "false"),
       Col("verification_token", "varchar(100)"), Col("reset_token", "varchar(100)"),
       Col("reset_token_expiry", "timestamptz")},
      {},
      {Unique("idx_users_email", {"email"}), Idx("users", "deleted_at")}});
  // The slug may be null, and PostgreSQL does not count nulls as equal in a unique index, so many
  // stores can go without one while two cannot share one.
  t.push_back(TableDef{"stores",
                       {Id(),
                        Col("user_id", "uuid", true),
                        Col("name", "varchar(255)", true),
                        Col("slug", "varchar(255)"),
                        Col("description", "text"),
                        Col("logo", "varchar(500)"),
                        Col("currency", "varchar(3)", false, "'USD'"),
                        Col("timezone", "varchar(50)", false, "'UTC'"),
                        Col("contact_email", "varchar(255)"),
                        Col("contact_phone", "varchar(20)"),
                        Col("address", "text"),
                        Col("tax_rate", "decimal(5,2)", false, "0"),
                        Col("is_setup_complete", "boolean", false, "false"),
                        Col("created_at", "timestamptz"),
                        Col("updated_at", "timestamptz"),
                        Col("business_info", "jsonb"),
                        Col("seo", "jsonb"),
                        Col("branding", "jsonb"),
                        Col("payment_providers", "varchar[]"),
                        Col("is_active", "boolean", false, "true")},
                       {{"fk_users_store", "user_id", "users"}},
                       {Idx("stores", "user_id"), Unique("idx_stores_slug", {"slug"})}});
  // store_id is indexed but has no foreign key, so the database itself does not check that the
  // store exists.
  t.push_back(TableDef{"products",
                       {Id(),
                        Col("store_id", "uuid", true),
                        Col("name", "varchar(255)", true),
                        Col("sku", "varchar(100)"),
                        Col("description", "text"),
                        Col("price", "decimal(12,2)", true),
                        Col("cost_price", "decimal(12,2)", false, "0"),
                        Col("stock_quantity", "bigint", false, "0"),
                        Col("low_stock_threshold", "bigint", false, "10"),
                        Col("category", "varchar(100)"),
                        Col("image_url", "varchar(500)"),
                        Col("weight", "decimal(10,3)", false, "0"),
                        Col("unit", "varchar(20)", false, "'piece'"),
                        Col("is_active", "boolean", false, "true"),
                        Col("allow_backorder", "boolean", false, "false"),
                        Col("created_at", "timestamptz"),
                        Col("updated_at", "timestamptz"),
                        Col("slug", "varchar(255)"),
                        Col("compare_at_price", "decimal(12,2)", false, "0"),
                        Col("sub_category", "varchar(100)"),
                        Col("tags", "varchar[]"),
                        Col("images", "text[]"),
                        Col("dimensions", "varchar(100)"),
                        Col("status", "varchar(20)", false, "'active'"),
                        Col("has_variants", "boolean", false, "false"),
                        Col("seo", "jsonb")},
                       {},
                       {Idx("products", "store_id"), Idx("products", "sku"),
                        // a store's catalogue pages, newest first
                        IndexDef{"idx_products_store_created", false, {"store_id", "created_at"}},
                        Idx("products", "category"), Idx("products", "slug")}});
  // store_id, customer_id and invoice_id are plain columns without foreign keys. The two indexes
  // on (store_id, order_number) differ in operator class: one enforces uniqueness, the other
  // serves prefix searches.
  t.push_back(TableDef{
      "orders",
      {Id(), Col("store_id", "uuid", true), Col("order_number", "varchar(50)"),
       Col("customer_name", "varchar(255)", true), Col("customer_email", "varchar(255)"),
       Col("customer_phone", "varchar(20)"), Col("customer_address", "text"),
       Col("subtotal", "decimal(12,2)", true), Col("tax_amount", "decimal(12,2)", false, "0"),
       Col("discount_amount", "decimal(12,2)", false, "0"),
       Col("total_amount", "decimal(12,2)", true), Col("status", "varchar(20)", false, "'PENDING'"),
       Col("payment_status", "varchar(20)", false, "'UNPAID'"), Col("notes", "text"),
       Col("source", "varchar(50)", false, "'manual'"), Col("created_at", "timestamptz"),
       Col("updated_at", "timestamptz"), Col("paid_at", "timestamptz"),
       Col("shipped_at", "timestamptz"), Col("delivered_at", "timestamptz"),
       Col("customer_id", "uuid"), Col("shipping_amount", "decimal(12,2)", false, "0"),
       Col("payment_method", "varchar(50)"), Col("payment_ref", "varchar(100)"),
       Col("customer_notes", "text"), Col("invoice_id", "uuid"), Col("shipping_info", "jsonb"),
       Col("metadata", "jsonb"), Col("confirmed_at", "timestamptz"),
       Col("completed_at", "timestamptz"), Col("cancelled_at", "timestamptz"),
       // When the order's reserved stock was given back (cancellation or refund): at most once.
       Col("stock_released_at", "timestamptz")},
      {},
      // Order numbers restart every day in every store: unique per store, not across stores.
      {Idx("orders", "store_id"), Idx("orders", "order_number"),
       Unique("idx_orders_store_order_number", {"store_id", "order_number"}),
       // The day's numbers of a store are counted by prefix (LIKE 'ORD-20261215%'): this index
       // serves that in any database collation.
       IndexDef{"idx_orders_store_order_prefix",
                false,
                {"store_id", "order_number"},
                "varchar_pattern_ops"},
       // a store's order pages and its dashboard's time windows
       IndexDef{"idx_orders_store_created", false, {"store_id", "created_at"}},
       Idx("orders", "status"), Idx("orders", "payment_status"), Idx("orders", "created_at"),
       Idx("orders", "paid_at"), Idx("orders", "shipped_at"), Idx("orders", "delivered_at"),
       Idx("orders", "customer_id"), Idx("orders", "invoice_id")}});
  // variant_id has an index but no foreign key, unlike order_id and product_id, whose target
  // tables must exist by now.
  t.push_back(TableDef{
      "order_items",
      {Id(), Col("order_id", "uuid", true), Col("product_id", "uuid", true),
       Col("quantity", "bigint", true), Col("unit_price", "decimal(12,2)", true),
       Col("total_price", "decimal(12,2)", true), Col("cost_price", "decimal(12,2)", false, "0"),
       Col("discount", "decimal(12,2)", false, "0"), Col("created_at", "timestamptz"),
       Col("updated_at", "timestamptz"), Col("variant_id", "uuid"),
       Col("tax", "decimal(12,2)", false, "0"), Col("product_name", "varchar(255)"),
       Col("product_sku", "varchar(100)"), Col("variant_name", "varchar(255)")},
      {{"fk_orders_order_items", "order_id", "orders"},
       {"fk_products_order_items", "product_id", "products"}},
      {Idx("order_items", "order_id"), Idx("order_items", "product_id"),
       Idx("order_items", "variant_id")}});
  // The unique pair allows one row per user and key; the same key may appear again for another
  // user.
  t.push_back(TableDef{
      "settings",
      {Id(), Col("user_id", "uuid", true), Col("key", "varchar(255)", true), Col("value", "text"),
       Col("created_at", "timestamptz"), Col("updated_at", "timestamptz")},
      {},
      {Unique("idx_user_key", {"user_id", "key"})}});
  return t;
}

// Adds the quotes but does not double one inside the name, so it is meant for the fixed names
// declared in Define, not for outside input.
std::string Quote(const std::string& ident) {
  return "\"" + ident + "\"";
}

// Serves both CREATE TABLE and ADD COLUMN. For example, the role column of users becomes "role"
// varchar(20) DEFAULT 'customer'.
std::string ColumnDDL(const ColumnDef& c) {
  std::string ddl = Quote(c.name) + " " + c.type;
  // In a new table the PRIMARY KEY clause that CreateTableDDL appends already makes id NOT NULL.
  if (c.not_null && c.name != "id")
    ddl += " NOT NULL";
  if (!c.default_expr.empty())
    ddl += " DEFAULT " + c.default_expr;
  return ddl;
}

std::string ForeignKeyDDL(const ForeignKeyDef& fk) {
  return "CONSTRAINT " + Quote(fk.name) + " FOREIGN KEY (" + Quote(fk.column) + ") REFERENCES " +
         Quote(fk.references) + " (\"id\")";
}

std::string IndexDDL(const std::string& table, const IndexDef& idx) {
  std::string cols;
  for (const auto& c : idx.columns)
    cols += (cols.empty() ? "" : ", ") + Quote(c);
  // The class is appended after the joined list, so it binds to the last column only: ("store_id",
  // "order_number" varchar_pattern_ops).
  if (!idx.last_opclass.empty())
    cols += " " + idx.last_opclass;
  return std::string(idx.unique ? "CREATE UNIQUE INDEX" : "CREATE INDEX") + " IF NOT EXISTS " +
         Quote(idx.name) + " ON " + Quote(table) + " (" + cols + ")";
}

std::string CreateTableDDL(const TableDef& t) {
  std::string ddl = "CREATE TABLE " + Quote(t.name) + " (";
  // Each column can end with a comma because the PRIMARY KEY clause always follows the last one.
  for (const auto& c : t.columns)
    ddl += ColumnDDL(c) + ", ";
  ddl += "PRIMARY KEY (\"id\")";
  for (const auto& fk : t.foreign_keys)
    ddl += ", " + ForeignKeyDDL(fk);
  return ddl + ")";
}

// A column as the catalog has it now, in the spelling that ColumnDef's stored_type and
// stored_default use. An empty default_expr means the column has no default.
struct ExistingColumn {
  std::string type;
  bool not_null;
  std::string default_expr;
};

// Built on first use and kept until the process ends, so the references handed to coroutines stay
// valid while they are suspended.
const std::vector<TableDef>& Tables() {
  static const std::vector<TableDef> kTables = Define();
  return kTables;
}

// Looks in the current schema only and counts ordinary tables, so a view with the same name is not
// taken for the table.
Task<Result<bool>> TableExists(pg::Tx& tx, const context::Context& ctx, const std::string& name) {
  auto rows = co_await tx.Exec(ctx, R"(
SELECT 1
FROM information_schema.tables
WHERE table_schema = current_schema()
  AND table_type = 'BASE TABLE'
  AND table_name = $1)",
                               pg::Args(name));
  if (!rows)
    co_return Fail(rows.error());
  co_return rows->Size() > 0;
}

// Keeps references to the transaction and context, so both must outlive it. The count starts at
// zero and is never reset, so one object is for one Run.
class Aligner {
 public:
  Aligner(pg::Tx& tx, const context::Context& ctx) : tx_(tx), ctx_(ctx) {}

  Task<Result<int>> Run() {
    for (const auto& table : Tables()) {
      auto exists = co_await TableExists(tx_, ctx_, table.name);
      if (!exists)
        co_return Fail(exists.error());
      Result<> done;
      if (*exists) {
        done = co_await Widen(table);
      } else {
        done = co_await Create(table);
      }
      if (!done)
        co_return Fail(done.error());
    }
    co_return changes_;
  }

 private:
  // The single way DDL is sent. It counts statements that succeeded, not tables: creating users
  // with its two indexes adds three.
  Task<Result<>> Change(const std::string& sql) {
    auto r = co_await tx_.Exec(ctx_, sql);
    if (!r)
      co_return Fail(r.error());
    ++changes_;
    co_return Result<>{};
  }

  // Foreign keys come inside the CREATE TABLE statement, but indexes need statements of their own,
  // run once the table exists.
  Task<Result<>> Create(const TableDef& t) {
    if (auto r = co_await Change(CreateTableDDL(t)); !r)
      co_return r;
    for (const auto& idx : t.indexes) {
      if (auto r = co_await Change(IndexDDL(t.name, idx)); !r)
        co_return r;
    }
    co_return Result<>{};
  }

  // Reads the columns by name. System columns have attnum below zero and dropped ones stay in
  // pg_attribute with a flag, so both are filtered out. A missing default turns into an empty
  // string, the same mark that StoredDefault gives for none.
  Task<Result<std::map<std::string, ExistingColumn>>> Columns(const std::string& table) {
    auto rows = co_await tx_.Exec(ctx_, R"(
SELECT a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull,
       coalesce(pg_get_expr(d.adbin, d.adrelid), '')
FROM pg_attribute a
JOIN pg_class c ON c.oid = a.attrelid
JOIN pg_namespace n ON n.oid = c.relnamespace
LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
WHERE n.nspname = current_schema()
  AND c.relname = $1
  AND a.attnum > 0
  AND NOT a.attisdropped)",
                                  pg::Args(table));
    if (!rows)
      co_return Fail(rows.error());
    std::map<std::string, ExistingColumn> cols;
    for (int r = 0; r < rows->Size(); ++r) {
      cols[std::string(rows->Text(r, 0))] = ExistingColumn{
          std::string(rows->Text(r, 1)), rows->Bool(r, 2), std::string(rows->Text(r, 3))};
    }
    co_return cols;
  }

  // The query must take the table name as $1 and return the wanted names in its first column.
  Task<Result<std::set<std::string>>> Names(const char* sql, const std::string& table) {
    auto rows = co_await tx_.Exec(ctx_, sql, pg::Args(table));
    if (!rows)
      co_return Fail(rows.error());
    std::set<std::string> names;
    for (int r = 0; r < rows->Size(); ++r)
      names.emplace(rows->Text(r, 0));
    co_return names;
  }

  // Issues up to three ALTER statements, one for each property that differs, and none when the
  // type, default and NOT NULL already match.
  Task<Result<>> AlignColumn(const std::string& table, const ColumnDef& want,
                             const ExistingColumn& have) {
    const std::string alter = "ALTER TABLE " + Quote(table) + " ALTER COLUMN " + Quote(want.name);
    // USING spells out the cast, as PostgreSQL refuses a type change that has no implicit or
    // assignment cast. An integer stock_quantity, for example, gets TYPE bigint USING
    // "stock_quantity"::bigint.
    if (have.type != want.stored_type) {
      auto r = co_await Change(alter + " TYPE " + want.type + " USING " + Quote(want.name) +
                               "::" + want.type);
      if (!r)
        co_return r;
    }
    // Statements are built before co_await: a conditional inside a co_await expression
    // miscompiles with g++ 12.
    if (have.default_expr != want.stored_default) {
      // The comparison uses the default as read before any type change. A text column with
      // 'active'::text that has just become varchar(20) therefore gets its default set again,
      // which does no harm.
      std::string sql = alter + " DROP DEFAULT";
      if (!want.default_expr.empty())
        sql = alter + " SET DEFAULT " + want.default_expr;
      auto r = co_await Change(sql);
      if (!r)
        co_return r;
    }
    // Works in both directions. SET NOT NULL fails if a row holds null in the column, and that
    // error ends the alignment.
    if (have.not_null != want.not_null) {
      const std::string sql = alter + (want.not_null ? " SET NOT NULL" : " DROP NOT NULL");
      auto r = co_await Change(sql);
      if (!r)
        co_return r;
    }
    co_return Result<>{};
  }

  // Columns come first because the foreign keys and indexes added later may name columns that were
  // missing. Columns in the table that the declaration does not have are left alone.
  Task<Result<>> Widen(const TableDef& t) {
    auto cols = co_await Columns(t.name);
    if (!cols)
      co_return Fail(cols.error());
    for (const auto& want : t.columns) {
      // The snapshot in cols is not refreshed during the loop, which is enough because each
      // declared column is handled once.
      const auto have = cols->find(want.name);
      Result<> r;
      if (have == cols->end()) {
        r = co_await Change("ALTER TABLE " + Quote(t.name) + " ADD COLUMN " + ColumnDDL(want));
      } else {
        r = co_await AlignColumn(t.name, want, have->second);
      }
      if (!r)
        co_return r;
    }

    auto fks = co_await Names(R"(
SELECT con.conname
FROM pg_constraint con
JOIN pg_class c ON c.oid = con.conrelid
JOIN pg_namespace n ON n.oid = c.relnamespace
WHERE n.nspname = current_schema()
  AND c.relname = $1
  AND con.contype = 'f')",
                              t.name);
    if (!fks)
      co_return Fail(fks.error());
    // A constraint is matched by name only. Adding one makes PostgreSQL check the existing rows,
    // so a row that points to a missing parent fails the whole alignment.
    for (const auto& fk : t.foreign_keys) {
      if (fks->count(fk.name))
        continue;
      if (auto r = co_await Change("ALTER TABLE " + Quote(t.name) + " ADD " + ForeignKeyDDL(fk));
          !r) {
        co_return r;
      }
    }

    // Must run before the index names are read. The old unique index shares its name with the
    // plain index declared now; if it were still listed, the loop below would skip that name and
    // the plain index would not be created.
    if (auto r = co_await DropStoreWideOrderNumberIndex(t); !r)
      co_return r;
    auto indexes = co_await Names(R"(
SELECT indexname
FROM pg_indexes
WHERE schemaname = current_schema()
  AND tablename = $1)",
                                  t.name);
    if (!indexes)
      co_return Fail(indexes.error());
    for (const auto& idx : t.indexes) {
      if (indexes->count(idx.name))
        continue;
      if (auto r = co_await Change(IndexDDL(t.name, idx)); !r)
        co_return r;
    }
    co_return Result<>{};
  }

  // Earlier databases made order numbers unique across all stores; they are unique per store.
  Task<Result<>> DropStoreWideOrderNumberIndex(const TableDef& t) {
    // Called for every table that is widened, but there is work only for orders.
    if (t.name != "orders")
      co_return Result<>{};
    // The indisunique condition tells the old index from its plain replacement of the same name,
    // so a database that already has the plain one keeps it.
    auto rows = co_await tx_.Exec(ctx_, R"(
SELECT 1
FROM pg_index i
JOIN pg_class c ON c.oid = i.indexrelid
JOIN pg_namespace n ON n.oid = c.relnamespace
WHERE n.nspname = current_schema()
  AND c.relname = 'idx_orders_order_number'
  AND i.indisunique)");
    if (!rows)
      co_return Fail(rows.error());
    if (rows->Size() == 0)
      co_return Result<>{};
    co_return co_await Change("DROP INDEX \"idx_orders_order_number\"");
  }

  pg::Tx& tx_;
  const context::Context& ctx_;
  // Statements that succeeded so far; Run returns it as the result.
  int changes_ = 0;
};

}  // namespace

// Stops at the first table found, so a partial database counts too: one holding only settings is
// recognised at the sixth query.
Task<Result<bool>> EarlierSchemaPresent(pg::Tx& tx, const context::Context& ctx) {
  for (const auto& table : Tables()) {
    auto exists = co_await TableExists(tx, ctx, table.name);
    if (!exists)
      co_return Fail(exists.error());
    if (*exists)
      co_return true;
  }
  co_return false;
}

// The Aligner lives in this coroutine's frame, so it must be awaited here rather than handing
// Run's task back to the caller.
Task<Result<int>> AlignToInitialSchema(pg::Tx& tx, const context::Context& ctx) {
  Aligner aligner(tx, ctx);
  co_return co_await aligner.Run();
}

}  // namespace repository::adoption
