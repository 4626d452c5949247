/*
 * Runs the schema migration against a test database and reads the outcome back from the PostgreSQL
 * catalog, not from the migration's own report. One test starts with no tables, one with an older
 * and narrower table, and one with an index of the wrong uniqueness; the last checks that the
 * finished constraints turn bad rows away. The count Migrate returns matters as well: a run over
 * an up-to-date schema must report 0, which shows that the comparison with the catalog settles.
 * Statements meant to fail are recognised by the std::runtime_error that Query throws.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "internal/repository/schema.hpp"
#include "pkg/context/run.hpp"
#include "tests/support/pg.hpp"

namespace {

using context::Context;
using context::RunSync;

// GoogleTest builds a new fixture for each test, so no test sees another's io_context or
// TestDatabase object.
class SchemaTest : public ::testing::Test {
 protected:
  // Opens a pool on each call and blocks until the migration ends, so a test can change the schema
  // by hand between two calls. The int is above 0 when something was altered and 0 when nothing
  // was.
  Result<int> Migrate() {
    auto pool = db.Open(io);
    return RunSync(io, repository::Migrate(*pool, Context::Background()));
  }
  // Gives the first column of the result as text, one element a row. Since the callers compare
  // whole vectors, a query that can return several rows needs an ORDER BY.
  std::vector<std::string> Column(const std::string& sql) {
    auto rows = db.Query(sql);
    std::vector<std::string> out;
    for (int r = 0; r < rows.Size(); ++r)
      out.emplace_back(rows.Text(r, 0));
    return out;
  }

  // Declared before db, so it is destroyed after it.
  boost::asio::io_context io;
  testing_support::TestDatabase db;
};

TEST_F(SchemaTest, EmptyDatabaseGetsEveryTableColumnIndexAndForeignKey) {
  auto first = Migrate();
  ASSERT_TRUE(first) << first.error().Text();

  EXPECT_EQ(Column("SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' "
                   "ORDER BY table_name"),
            (std::vector<std::string>{"order_items", "orders", "products", "settings", "stores",
                                      "users"}));

  // Columns in order with type, NOT NULL and default, as the catalog reports them.
  for (const auto& table : repository::Tables()) {
    // Positive attnum leaves out PostgreSQL's system columns, and attisdropped those that were
    // dropped but still have a catalog row. The LEFT JOIN keeps columns without a default, which
    // then read as an empty string.
    auto rows = db.Query(
        "SELECT a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull, "
        "coalesce(pg_get_expr(d.adbin, d.adrelid), '') FROM pg_attribute a "
        "LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
        "WHERE a.attrelid = $1::regclass AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
        pg::Args(table.name));
    // Must stop the test on a mismatch, since the loop indexes table.columns by the row number and
    // would run past its end.
    ASSERT_EQ(rows.Size(), static_cast<int>(table.columns.size())) << table.name;
    for (int i = 0; i < rows.Size(); ++i) {
      const auto& want = table.columns[static_cast<size_t>(i)];
      EXPECT_EQ(rows.Text(i, 0), want.name) << table.name;
      EXPECT_EQ(rows.Text(i, 1), want.storedType) << table.name << "." << want.name;
      EXPECT_EQ(rows.Bool(i, 2), want.notNull) << table.name << "." << want.name;
      EXPECT_EQ(rows.Text(i, 3), want.storedDefault) << table.name << "." << want.name;
    }
  }
  // Spot checks against the literal definitions, independent of the table above.
  EXPECT_EQ(
      Column("SELECT format_type(atttypid, atttypmod) || ' ' || attnotnull FROM pg_attribute "
             "WHERE attrelid = 'products'::regclass AND attname IN ('price', 'tags', 'images', "
             "'weight', 'stock_quantity') ORDER BY attnum"),
      (std::vector<std::string>{"numeric(12,2) true", "bigint false", "numeric(10,3) false",
                                "character varying[] false", "text[] false"}));
  // Only columns with a default have a row in pg_attrdef, so the five values belong to the users
  // columns that have one, in column order.
  EXPECT_EQ(Column("SELECT pg_get_expr(adbin, adrelid) FROM pg_attrdef WHERE adrelid = "
                   "'users'::regclass ORDER BY adnum"),
            (std::vector<std::string>{"gen_random_uuid()", "true", "false",
                                      "'customer'::character varying", "false"}));

  EXPECT_EQ(Column("SELECT conname || ' ' || pg_get_constraintdef(oid) FROM pg_constraint "
                   "WHERE contype = 'f' ORDER BY conname"),
            (std::vector<std::string>{
                "fk_orders_order_items FOREIGN KEY (order_id) REFERENCES orders(id)",
                "fk_products_order_items FOREIGN KEY (product_id) REFERENCES products(id)",
                "fk_users_store FOREIGN KEY (user_id) REFERENCES users(id)"}));

  // The regexp cuts each definition up to " USING ", leaving the method and the columns. That also
  // cuts off the word UNIQUE, so uniqueness needs the query after this one. Indexes that back
  // primary keys do not start with idx and stay out of the list.
  EXPECT_EQ(
      Column(
          "SELECT indexname || ' ' || regexp_replace(indexdef, '^.* USING ', '') FROM pg_indexes "
          "WHERE schemaname = 'public' AND indexname LIKE 'idx%' ORDER BY indexname"),
      (std::vector<std::string>{"idx_order_items_order_id btree (order_id)",
                                "idx_order_items_product_id btree (product_id)",
                                "idx_order_items_variant_id btree (variant_id)",
                                "idx_orders_created_at btree (created_at)",
                                "idx_orders_customer_id btree (customer_id)",
                                "idx_orders_delivered_at btree (delivered_at)",
                                "idx_orders_invoice_id btree (invoice_id)",
                                "idx_orders_order_number btree (order_number)",
                                "idx_orders_paid_at btree (paid_at)",
                                "idx_orders_payment_status btree (payment_status)",
                                "idx_orders_shipped_at btree (shipped_at)",
                                "idx_orders_status btree (status)",
                                "idx_orders_store_created btree (store_id, created_at)",
                                "idx_orders_store_id btree (store_id)",
                                "idx_orders_store_order_number btree (store_id, order_number)",
                                "idx_orders_store_order_prefix btree (store_id, order_number "
                                "varchar_pattern_ops)",
                                "idx_products_category btree (category)",
                                "idx_products_sku btree (sku)",
                                "idx_products_slug btree (slug)",
                                "idx_products_store_created btree (store_id, created_at)",
                                "idx_products_store_id btree (store_id)",
                                "idx_stores_slug btree (slug)",
                                "idx_stores_user_id btree (user_id)",
                                "idx_user_key btree (user_id, key)",
                                "idx_users_deleted_at btree (deleted_at)",
                                "idx_users_email btree (email)"}));
  // An index missing from this list but present in the one above is a plain index; turning one
  // into the other fails here only.
  EXPECT_EQ(Column("SELECT c.relname FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                   "WHERE i.indisunique AND c.relname LIKE 'idx%' ORDER BY 1"),
            (std::vector<std::string>{"idx_orders_store_order_number", "idx_stores_slug",
                                      "idx_user_key", "idx_users_email"}));

  // A second run changes nothing.
  auto second = Migrate();
  ASSERT_TRUE(second) << second.error().Text();
  // Zero also proves that the stored types and defaults are spelt as the catalog prints them; a
  // different spelling would look like a change on every run.
  EXPECT_EQ(*second, 0);
}

// The table made by hand has a shorter unit, a narrower stock_quantity, no status or images, and a
// legacy_note that the migrated schema does not define. The migration has to widen and add without
// dropping that column or its data.
TEST_F(SchemaTest, WidensAnOlderTableAndKeepsWhatItDoesNotKnow) {
  db.Query(
      "CREATE TABLE products (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), store_id uuid NOT "
      "NULL, "
      "name varchar(255) NOT NULL, price numeric(12,2) NOT NULL, unit varchar(10), "
      "stock_quantity integer, legacy_note text)");
  // A row must be there before the migration, so that widening and adding columns is tried on a
  // table with data.
  db.Query(
      "INSERT INTO products (store_id, name, price, legacy_note) VALUES (gen_random_uuid(), 'Tea', "
      "2.5, 'x')");
  auto migrated = Migrate();
  ASSERT_TRUE(migrated) << migrated.error().Text();
  EXPECT_GT(*migrated, 0);

  // The added status is filled in the old row from its default, while unit, which existed already,
  // stays NULL: setting a default on an existing column affects later inserts only.
  auto row = db.Query("SELECT status, images IS NULL, legacy_note, unit IS NULL FROM products");
  EXPECT_EQ(row.Text(0, 0), "active");
  EXPECT_TRUE(row.Bool(0, 1));
  EXPECT_EQ(row.Text(0, 2), "x");
  EXPECT_TRUE(row.Bool(0, 3));
  // Sorted by name, stock_quantity comes before unit, hence bigint first.
  EXPECT_EQ(
      Column("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = "
             "'products'::regclass AND attname IN ('unit', 'stock_quantity') ORDER BY attname"),
      (std::vector<std::string>{"bigint", "character varying(20)"}));
  EXPECT_EQ(
      Column("SELECT pg_get_expr(adbin, adrelid) FROM pg_attrdef d JOIN pg_attribute a ON "
             "a.attrelid = d.adrelid AND a.attnum = d.adnum WHERE d.adrelid = 'products'::regclass "
             "AND a.attname = 'unit'"),
      (std::vector<std::string>{"'piece'::character varying"}));
  auto again = Migrate();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

// Uniqueness moves from order_number alone to the pair of store_id and order_number, while the old
// index name lives on as a plain index.
TEST_F(SchemaTest, StoreWideUniqueOrderNumberBecomesUniquePerStore) {
  ASSERT_TRUE(Migrate());
  db.Query("DROP INDEX idx_orders_order_number");
  db.Query("DROP INDEX idx_orders_store_order_number");
  // Same name as the index the schema wants, but unique. Looking for the name alone would find
  // nothing to do and leave order numbers unique across all stores.
  db.Query("CREATE UNIQUE INDEX idx_orders_order_number ON orders (order_number)");
  ASSERT_TRUE(Migrate());
  // The % also matches nothing, so the pattern finds both idx_orders_order_number and
  // idx_orders_store_order_number.
  EXPECT_EQ(
      Column("SELECT c.relname || ' ' || i.indisunique FROM pg_index i JOIN pg_class c ON "
             "c.oid = i.indexrelid WHERE c.relname LIKE 'idx_orders_%order_number' ORDER BY 1"),
      (std::vector<std::string>{"idx_orders_order_number false",
                                "idx_orders_store_order_number true"}));
  // The same number in two stores is fine; twice in one store is refused.
  db.Query(
      "INSERT INTO orders (store_id, order_number, customer_name, subtotal, total_amount) VALUES "
      "('11111111-1111-1111-1111-111111111111', 'ORD-20240501-0001', 'A', 1, 1), "
      "('22222222-2222-2222-2222-222222222222', 'ORD-20240501-0001', 'B', 1, 1)");
  // No foreign key ties orders to stores, so the made-up store ids are accepted and only the
  // unique index can refuse this row.
  EXPECT_THROW(
      db.Query("INSERT INTO orders (store_id, order_number, customer_name, subtotal, total_amount) "
               "VALUES ('11111111-1111-1111-1111-111111111111', 'ORD-20240501-0001', 'C', 1, 1)"),
      std::runtime_error);
}

TEST_F(SchemaTest, ConstraintsRefuseBadRows) {
  ASSERT_TRUE(Migrate());
  db.Query("INSERT INTO users (email, password_hash) VALUES ('a@b.co', 'x')");
  // In turn: an email already taken, a store of an unknown user, a line of an unknown order and
  // product, and one key twice for a user within a single statement. The settings rows may name an
  // unknown user because that table has no foreign key.
  const char* refused[] = {
      "INSERT INTO users (email, password_hash) VALUES ('a@b.co', 'y')",
      "INSERT INTO stores (user_id, name) VALUES (gen_random_uuid(), 'S')",
      "INSERT INTO order_items (order_id, product_id, quantity, unit_price, total_price) VALUES "
      "(gen_random_uuid(), gen_random_uuid(), 1, 1, 1)",
      "INSERT INTO settings (user_id, key) VALUES ('11111111-1111-1111-1111-111111111111', 'k'), "
      "('11111111-1111-1111-1111-111111111111', 'k')",
  };
  for (const char* sql : refused)
    EXPECT_THROW(db.Query(sql), std::runtime_error) << sql;
  // Letter case makes a different address.
  EXPECT_NO_THROW(db.Query("INSERT INTO users (email, password_hash) VALUES ('A@b.co', 'y')"));
  // Two users exist by now and either will do, as the stores below need just a valid owner.
  auto user = db.Query("SELECT id FROM users LIMIT 1");
  const std::string uid(user.Text(0, 0));
  db.Query("INSERT INTO stores (user_id, name, slug) VALUES ($1, 'S', 's')", pg::Args(uid));
  // Owner and slug repeat but the name differs. The index on user_id is not unique, so the refusal
  // comes from the slug.
  EXPECT_THROW(
      db.Query("INSERT INTO stores (user_id, name, slug) VALUES ($1, 'T', 's')", pg::Args(uid)),
      std::runtime_error);
}

}  // namespace
