/*
 * Runs the schema migrations against live PostgreSQL databases and checks both the report they
 * return and the state they leave behind. A test brings its database to some starting point,
 * empty, already recorded, or holding tables without a ledger, then calls the fixture's Migrate,
 * which opens a pool and drives the coroutine to its end. The outcome is read back with Catalog
 * for the shape of the schema and Ledger for the recorded history. Tests of no-op, failing and
 * refused starts take both snapshots after their setup and compare them afterwards, so a snapshot
 * has to follow the last manual change and come before the start under test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "internal/database/migrations.hpp"
#include "pkg/context/run.hpp"
#include "tests/support/pg.hpp"

namespace {

using context::Context;
using context::RunSync;
using repository::Migration;
using repository::MigrationReport;
using testing_support::TestDatabase;

// Reads the first column of each row as text and ignores further columns. The values keep the
// order of the query, so a caller that compares several rows needs an ORDER BY.
std::vector<std::string> Column(TestDatabase& db, const std::string& sql) {
  auto rows = db.Query(sql);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(rows.Size()));
  for (int r = 0; r < rows.Size(); ++r)
    out.emplace_back(rows.Text(r, 0));
  return out;
}

// The schema as the catalog describes it: one line per relation, column, constraint, index,
// trigger, function and extension, sorted, so two databases compare equal whatever order their
// columns were added in.
std::vector<std::string> Catalog(TestDatabase& db) {
  // The final ORDER BY sorts the whole union, not just its last branch. Dropped columns stay in
  // pg_attribute and system columns have negative numbers, so both are filtered out. Column
  // positions are left out on purpose of the comparison: a column added later by ALTER TABLE
  // yields the same line as one declared in CREATE TABLE. Functions are listed by signature alone,
  // so a changed body makes no difference here, while triggers and indexes are listed with their
  // full definitions.
  return Column(db, R"(
SELECT 'relation ' || c.relname || ' ' || c.relkind::text
FROM pg_class c
WHERE c.relnamespace = 'public'::regnamespace
UNION ALL
SELECT 'column ' || c.relname || '.' || a.attname || ' ' || format_type(a.atttypid, a.atttypmod)
       || CASE WHEN a.attnotnull THEN ' NOT NULL' ELSE '' END
       || coalesce(' DEFAULT ' || pg_get_expr(d.adbin, d.adrelid), '')
FROM pg_attribute a
JOIN pg_class c ON c.oid = a.attrelid
LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
WHERE c.relnamespace = 'public'::regnamespace
  AND c.relkind IN ('r', 'v', 'm')
  AND a.attnum > 0
  AND NOT a.attisdropped
UNION ALL
SELECT 'constraint ' || conrelid::regclass || ' ' || conname || ' ' || pg_get_constraintdef(oid)
FROM pg_constraint
WHERE connamespace = 'public'::regnamespace
UNION ALL
SELECT 'index ' || indexdef
FROM pg_indexes
WHERE schemaname = 'public'
UNION ALL
SELECT 'trigger ' || pg_get_triggerdef(oid)
FROM pg_trigger
WHERE NOT tgisinternal
UNION ALL
SELECT 'function ' || oid::regprocedure
FROM pg_proc
WHERE pronamespace = 'public'::regnamespace
UNION ALL
SELECT 'extension ' || extname
FROM pg_extension
ORDER BY 1)");
}

// What schema_migrations records, or "none" when the table does not exist.
std::vector<std::string> Ledger(TestDatabase& db) {
  // to_regclass answers NULL for an unknown name where a plain SELECT from the table would raise
  // an error. The word "none" cannot be mistaken for a row, since rows begin with a version
  // number.
  if (db.Query("SELECT to_regclass('schema_migrations') IS NULL").Bool(0, 0))
    return {"none"};
  return Column(db, R"(
SELECT version || ' ' || name || ' ' || CASE WHEN adopted THEN 'adopted' ELSE 'applied' END
FROM schema_migrations
ORDER BY version)");
}

std::vector<std::string> Labels(const std::vector<Migration>& ms) {
  std::vector<std::string> out;
  out.reserve(ms.size());
  for (const auto& m : ms)
    out.push_back(repository::Label(m));
  return out;
}

// Migration 1 as this build carries it, followed by migrations of a test's own.
std::vector<Migration> InitialAnd(std::initializer_list<Migration> later) {
  // Migration 1 takes the first place, so a test's own migrations have to be numbered from 2 to
  // form an unbroken sequence. An empty list gives a build that carries migration 1 alone.
  std::vector<Migration> all{repository::EmbeddedMigrations().front()};
  all.insert(all.end(), later);
  return all;
}

// Googletest constructs a new fixture for each test, so no test sees the tables or the ledger of
// another. A test that needs a second database to compare with creates its own TestDatabase and
// passes it to the overloads that take one.
class MigrationsTest : public ::testing::Test {
 protected:
  // Opens a new pool for each call, as a separate program start would, so nothing but the database
  // itself carries over from one call to the next. The pool is a local that outlives the RunSync
  // call using it.
  Result<MigrationReport> Migrate(TestDatabase& on, std::span<const Migration> migrations) {
    auto pool = on.Open(io_);
    return RunSync(io_, repository::Migrate(*pool, Context::Background(), migrations));
  }
  Result<MigrationReport> Migrate(
      std::span<const Migration> migrations = repository::EmbeddedMigrations()) {
    return Migrate(db_, migrations);
  }
  // Only migration 1: the shape earlier builds' databases are adopted to, whatever later
  // migrations add.
  Result<MigrationReport> MigrateInitial(TestDatabase& on) {
    // Takes a one-element view of the embedded list, which therefore must not be empty.
    return Migrate(on, repository::EmbeddedMigrations().first(1));
  }
  Result<MigrationReport> MigrateInitial() { return MigrateInitial(db_); }

  // A database as the builds before numbered migrations left it: today's tables, no ledger.
  void MakeEarlierBuildsDatabase() {
    // ASSERT_TRUE can only be used in a function returning void, and it leaves this helper, not
    // the test that called it.
    ASSERT_TRUE(MigrateInitial());
    // Without the ledger the next start finds tables but no history, which is what sends it down
    // the adoption path instead of the ordinary one.
    db_.Query("DROP TABLE schema_migrations");
  }

  // This member hides the free function of the same name inside the tests, so reading from a
  // database other than db_ needs the qualified ::Column.
  std::vector<std::string> Column(const std::string& sql) { return ::Column(db_, sql); }

  boost::asio::io_context io_;
  TestDatabase db_;
};

TEST_F(MigrationsTest, EmbeddedMigrationsAreTheFilesOfTheMigrationsFolder) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(KOVALTA_SOURCE_DIR "/migrations")) {
    if (e.path().extension() == ".sql")
      files.push_back(e.path());
  }
  // A directory iterator promises no order. File names start with a version padded with zeros, as
  // in 0002, so sorting them as text also sorts them by number.
  std::sort(files.begin(), files.end());
  const auto embedded = repository::EmbeddedMigrations();
  // Has to stop the test on a mismatch, because the loop uses an index into files to reach into
  // embedded.
  ASSERT_EQ(embedded.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    // Versions count from 1 without gaps, so the file at index 0 must be version 1.
    EXPECT_EQ(embedded[i].version, static_cast<int>(i) + 1);
    EXPECT_EQ(repository::Label(embedded[i]) + ".sql", files[i].filename().string());
    // Binary mode keeps line endings untranslated, so the comparison covers the exact bytes of the
    // file.
    std::ifstream in(files[i], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(embedded[i].sql, text.str()) << files[i];
  }
}

TEST_F(MigrationsTest, EmptyDatabaseGetsEveryMigrationOnceAndRecordsIt) {
  auto first = Migrate();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(first->adopted);
  std::vector<Migration> all(repository::EmbeddedMigrations().begin(),
                             repository::EmbeddedMigrations().end());
  EXPECT_EQ(Labels(first->applied), Labels(all));

  std::vector<std::string> ledger;
  ledger.reserve(all.size());
  for (const auto& m : all)
    ledger.push_back(std::to_string(m.version) + " " + std::string(m.name) + " applied");
  EXPECT_EQ(Ledger(db_), ledger);
  // The checksum must be 64 lowercase hexadecimal digits. The count arrives as text, so the
  // expected number is turned into a string; a row with a malformed checksum or a time in the
  // future would make it too small.
  EXPECT_EQ(Column("SELECT count(*) FROM schema_migrations "
                   "WHERE checksum ~ '^[0-9a-f]{64}$' AND applied_at <= now()"),
            std::vector<std::string>{std::to_string(all.size())});

  // A second start applies nothing and changes nothing.
  const auto before = Catalog(db_);
  auto second = Migrate();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(second->adopted);
  EXPECT_TRUE(second->applied.empty());
  EXPECT_EQ(Ledger(db_), ledger);
  EXPECT_EQ(Catalog(db_), before);
}

TEST_F(MigrationsTest, InitialMigrationHasEveryTableColumnIndexAndForeignKey) {
  auto migrated = MigrateInitial();
  ASSERT_TRUE(migrated) << migrated.error().Text();

  EXPECT_EQ(Column("SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' "
                   "ORDER BY table_name"),
            (std::vector<std::string>{"order_items", "orders", "products", "schema_migrations",
                                      "settings", "stores", "users"}));
  // The rows follow the order in which the table declares the columns, not the order of the IN
  // list. Concatenation spells a boolean out as "true" or "false", whereas a bare boolean column
  // reads as "t" or "f".
  EXPECT_EQ(
      Column("SELECT format_type(atttypid, atttypmod) || ' ' || attnotnull FROM pg_attribute "
             "WHERE attrelid = 'products'::regclass AND attname IN ('price', 'tags', 'images', "
             "'weight', 'stock_quantity') ORDER BY attnum"),
      (std::vector<std::string>{"numeric(12,2) true", "bigint false", "numeric(10,3) false",
                                "character varying[] false", "text[] false"}));
  EXPECT_EQ(Column("SELECT pg_get_expr(adbin, adrelid) FROM pg_attrdef WHERE adrelid = "
                   "'users'::regclass ORDER BY adnum"),
            (std::vector<std::string>{"gen_random_uuid()", "true", "false",
                                      "'customer'::character varying", "false"}));
  // "32 5" stands for 32 columns, 5 of which are NOT NULL. Positive attribute numbers leave out
  // the system columns.
  EXPECT_EQ(Column("SELECT count(*) || ' ' || count(*) FILTER (WHERE attnotnull) "
                   "FROM pg_attribute WHERE attrelid = 'orders'::regclass AND attnum > 0"),
            std::vector<std::string>{"32 5"});

  EXPECT_EQ(Column("SELECT conname || ' ' || pg_get_constraintdef(oid) FROM pg_constraint "
                   "WHERE contype = 'f' ORDER BY conname"),
            (std::vector<std::string>{
                "fk_orders_order_items FOREIGN KEY (order_id) REFERENCES orders(id)",
                "fk_products_order_items FOREIGN KEY (product_id) REFERENCES products(id)",
                "fk_users_store FOREIGN KEY (user_id) REFERENCES users(id)"}));

  // The one index whose definition is too long for a line of the list below.
  const std::string prefix_index =
      "idx_orders_store_order_prefix btree (store_id, order_number varchar_pattern_ops)";
  // The pattern cuts everything up to USING, so "CREATE INDEX idx_orders_status ON public.orders
  // USING btree (status)" becomes "btree (status)". That also removes the word UNIQUE, which is
  // why uniqueness is checked by a query of its own below.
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
                                prefix_index,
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
  EXPECT_EQ(Column("SELECT c.relname FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                   "WHERE i.indisunique AND c.relname LIKE 'idx%' ORDER BY 1"),
            (std::vector<std::string>{"idx_orders_store_order_number", "idx_stores_slug",
                                      "idx_user_key", "idx_users_email"}));
}

// Older and partial shapes of earlier builds: adoption must reach exactly what migration 1
// creates, column for column, index for index.
TEST_F(MigrationsTest, AdoptingAnEarlierBuildsDatabaseReachesTheInitialMigrationsShape) {
  // These tables fall short in several ways: stores, order_items and settings are missing, many
  // columns are absent, unit and stock_quantity have narrower types, and order numbers are unique
  // across all stores. The statements run in array order, so the index has to come after the table
  // it is built on.
  const char* older[] = {
      R"(
CREATE TABLE products (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  store_id uuid NOT NULL,
  name varchar(255) NOT NULL,
  price numeric(12,2) NOT NULL,
  unit varchar(10),
  stock_quantity integer
))",
      R"(
CREATE TABLE orders (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  store_id uuid NOT NULL,
  order_number varchar(50),
  customer_name varchar(255),
  subtotal numeric(12,2) NOT NULL,
  total_amount numeric(12,2) NOT NULL,
  status varchar(20) DEFAULT 'NEW'
))",
      R"(
CREATE UNIQUE INDEX idx_orders_order_number
ON orders (order_number))",
      R"(
CREATE TABLE users (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  email text NOT NULL,
  password_hash text NOT NULL
))",
  };
  for (const char* sql : older)
    db_.Query(sql);
  auto adopted = MigrateInitial();
  ASSERT_TRUE(adopted) << adopted.error().Text();
  EXPECT_TRUE(adopted->adopted);
  EXPECT_GT(adopted->adoption_changes, 0);
  EXPECT_TRUE(adopted->applied.empty());  // migration 1 is recorded, not run
  EXPECT_EQ(Ledger(db_), std::vector<std::string>{"1 initial_schema adopted"});

  // The reference is a second, empty database on which migration 1 really runs, so the expected
  // shape comes from the migration and needs no list kept by hand.
  TestDatabase fresh;
  auto made = MigrateInitial(fresh);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(Catalog(db_), Catalog(fresh));
  const std::string checksum = "SELECT checksum FROM schema_migrations";
  // Adoption has to record the same checksum as a real run. A later start compares the recorded
  // checksum with the one of its own build and would otherwise refuse the database as edited.
  EXPECT_EQ(Column(checksum), ::Column(fresh, checksum));
}

TEST_F(MigrationsTest, AdoptionWidensAnOlderTableAndKeepsWhatItDoesNotKnow) {
  db_.Query(R"(
CREATE TABLE products (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  store_id uuid NOT NULL,
  name varchar(255) NOT NULL,
  price numeric(12,2) NOT NULL,
  unit varchar(10),
  stock_quantity integer,
  legacy_note text
))");
  // The row leaves unit and stock_quantity unset, so it shows what adoption does to existing data
  // and not just to the table definition.
  db_.Query(R"(
INSERT INTO products (store_id, name, price, legacy_note)
VALUES (gen_random_uuid(), 'Tea', 2.5, 'x'))");
  auto migrated = Migrate();
  ASSERT_TRUE(migrated) << migrated.error().Text();
  EXPECT_TRUE(migrated->adopted);
  EXPECT_GT(migrated->adoption_changes, 0);
  // Only the migrations after the first run on an adopted database.
  std::vector<Migration> later(repository::EmbeddedMigrations().begin() + 1,
                               repository::EmbeddedMigrations().end());
  EXPECT_EQ(Labels(migrated->applied), Labels(later));

  // A column added with a default fills existing rows, hence "active", while images has none and
  // stays NULL. Setting a default on the existing unit column affects later inserts only, so this
  // row's unit remains NULL although the default is now 'piece'.
  auto row = db_.Query("SELECT status, images IS NULL, legacy_note, unit IS NULL FROM products");
  EXPECT_EQ(row.Text(0, 0), "active");
  EXPECT_TRUE(row.Bool(0, 1));
  EXPECT_EQ(row.Text(0, 2), "x");
  EXPECT_TRUE(row.Bool(0, 3));
  // Sorted by name, stock_quantity comes before unit, so bigint is the first of the two types.
  EXPECT_EQ(
      Column("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = "
             "'products'::regclass AND attname IN ('unit', 'stock_quantity') ORDER BY attname"),
      (std::vector<std::string>{"bigint", "character varying(20)"}));
  EXPECT_EQ(
      Column("SELECT pg_get_expr(adbin, adrelid) FROM pg_attrdef d JOIN pg_attribute a ON "
             "a.attrelid = d.adrelid AND a.attnum = d.adnum WHERE d.adrelid = 'products'::regclass "
             "AND a.attname = 'unit'"),
      (std::vector<std::string>{"'piece'::character varying"}));

  // Adoption happens once: the second start finds the ledger and applies nothing.
  auto again = Migrate();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(again->adopted);
  EXPECT_TRUE(again->applied.empty());
  EXPECT_EQ(Ledger(db_)[0], "1 initial_schema adopted");
}

TEST_F(MigrationsTest, AdoptionMakesStoreWideUniqueOrderNumbersUniquePerStore) {
  MakeEarlierBuildsDatabase();
  // Turns the current indexes into the older arrangement: the plain index on the number and the
  // unique one per store both go, and the first name returns as a unique index over all stores.
  // Adoption therefore meets a known name with the wrong definition and cannot go by names alone.
  db_.Query("DROP INDEX idx_orders_order_number");
  db_.Query("DROP INDEX idx_orders_store_order_number");
  db_.Query("CREATE UNIQUE INDEX idx_orders_order_number ON orders (order_number)");
  auto adopted = Migrate();
  ASSERT_TRUE(adopted) << adopted.error().Text();
  EXPECT_TRUE(adopted->adopted);
  // The percent sign may match nothing, so the pattern finds idx_orders_order_number as well as
  // idx_orders_store_order_number, but not the index ending in _prefix.
  EXPECT_EQ(
      Column("SELECT c.relname || ' ' || i.indisunique FROM pg_index i JOIN pg_class c ON "
             "c.oid = i.indexrelid WHERE c.relname LIKE 'idx_orders_%order_number' ORDER BY 1"),
      (std::vector<std::string>{"idx_orders_order_number false",
                                "idx_orders_store_order_number true"}));
  // The same number in two stores is fine; twice in one store is refused.
  db_.Query(
      "INSERT INTO orders (store_id, order_number, customer_name, subtotal, total_amount) VALUES "
      "('11111111-1111-1111-1111-111111111111', 'ORD-20240501-0001', 'A', 1, 1), "
      "('22222222-2222-2222-2222-222222222222', 'ORD-20240501-0001', 'B', 1, 1)");
  // Query throws when the server rejects a statement. The insert above passing without an
  // exception is thus the proof for two stores, and this one repeats the number within the first
  // store.
  EXPECT_THROW(
      db_.Query(
          "INSERT INTO orders (store_id, order_number, customer_name, subtotal, total_amount) "
          "VALUES ('11111111-1111-1111-1111-111111111111', 'ORD-20240501-0001', 'C', 1, 1)"),
      std::runtime_error);
}

TEST_F(MigrationsTest, RecordedDatabaseIsNeverComparedWithTheInitialShapeAgain) {
  ASSERT_TRUE(Migrate());
  // Changes made by hand (or by a later migration) stay as they are.
  db_.Query("DROP INDEX idx_products_sku");
  db_.Query("ALTER TABLE products ALTER COLUMN unit SET DEFAULT 'box'");
  // Taken after the manual changes. If the start compared the tables with the initial shape again,
  // the dropped index and the old default would come back and the catalogs would differ.
  const auto before = Catalog(db_);
  auto again = Migrate();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(again->adopted);
  EXPECT_TRUE(again->applied.empty());
  EXPECT_EQ(Catalog(db_), before);
}

TEST_F(MigrationsTest, LaterMigrationsRunInOrderOnTopOfTheRecordedOnes) {
  ASSERT_TRUE(MigrateInitial());
  // This user exists before the trigger does, so only the update in migration 3 can give it a
  // nickname.
  db_.Query("INSERT INTO users (email, password_hash) VALUES ('a@b.co', 'x')");
  // The function body contains semicolons between its $$ marks, so the text of a migration cannot
  // simply be cut at each semicolon and sent piece by piece.
  const auto migrations = InitialAnd({
      {2, "add_nicknames", R"(
ALTER TABLE users
  ADD COLUMN nickname text;
CREATE FUNCTION default_nickname() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  NEW.nickname := coalesce(NEW.nickname, split_part(NEW.email, '@', 1));
  RETURN NEW;
END;
$$;
CREATE TRIGGER users_nickname
BEFORE INSERT ON users
FOR EACH ROW EXECUTE FUNCTION default_nickname();
)"},
      {3, "backfill_nicknames", R"(
UPDATE users
SET nickname = split_part(email, '@', 1)
WHERE nickname IS NULL;
)"},
  });
  auto migrated = Migrate(migrations);
  ASSERT_TRUE(migrated) << migrated.error().Text();
  EXPECT_EQ(Labels(migrated->applied),
            (std::vector<std::string>{"0002_add_nicknames", "0003_backfill_nicknames"}));
  EXPECT_EQ(Ledger(db_),
            (std::vector<std::string>{"1 initial_schema applied", "2 add_nicknames applied",
                                      "3 backfill_nicknames applied"}));
  db_.Query("INSERT INTO users (email, password_hash) VALUES ('zoe@b.co', 'x')");
  // The two names come by different routes: "a" from the backfill of the older row, "zoe" from the
  // trigger on the row inserted after the migrations.
  EXPECT_EQ(Column("SELECT nickname FROM users ORDER BY email"),
            (std::vector<std::string>{"a", "zoe"}));

  auto again = Migrate(migrations);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->applied.empty());
}

// A failing migration leaves the database exactly as it found it, whatever state it started in:
// no migration recorded, no table, function or row change of the ones before it kept.
TEST_F(MigrationsTest, FailingMigrationRollsBackEverything) {
  // Migration 2 succeeds and leaves a table, a function and changed rows. Migration 3 adds a
  // column before it divides by zero, so both a finished migration and a half-run one have to be
  // undone.
  const auto migrations = InitialAnd({
      {2, "add_widgets", R"(
CREATE TABLE widgets (
  id int PRIMARY KEY
);
CREATE FUNCTION widget_count() RETURNS bigint LANGUAGE sql AS $$
  SELECT count(*) FROM widgets;
$$;
UPDATE products
SET unit = 'box';
)"},
      {3, "breaks", R"(
ALTER TABLE widgets
  ADD COLUMN size int;
SELECT 1 / 0;
)"},
  });
  // One starting state: make receives a freshly created public schema and builds on it, and name
  // labels any failure in the loop.
  struct Start {
    const char* name;
    std::function<void()> make;
  };
  const Start starts[] = {
      {"empty database", [] {}},
      {"earlier build's database",
       [this] {
         db_.Query(R"(
CREATE TABLE products (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  store_id uuid NOT NULL,
  name varchar(255) NOT NULL,
  price numeric(12,2) NOT NULL,
  unit varchar(10)
))");
       }},
      {"recorded database", [this] { ASSERT_TRUE(MigrateInitial()); }},
  };
  for (const auto& start : starts) {
    SCOPED_TRACE(start.name);
    // The cases share one database, and dropping the schema with CASCADE clears the tables,
    // functions and ledger of the case before.
    db_.Query("DROP SCHEMA public CASCADE");
    db_.Query("CREATE SCHEMA public");
    start.make();
    // The empty case has no products table, so the row that migration 2 would change is only
    // inserted in the other two.
    if (!db_.Query("SELECT to_regclass('products') IS NULL").Bool(0, 0)) {
      db_.Query(R"(
INSERT INTO products (store_id, name, price, unit)
VALUES (gen_random_uuid(), 'Tea', 2.5, 'bag'))");
    }
    const auto catalog = Catalog(db_);
    const auto ledger = Ledger(db_);

    auto failed = Migrate(migrations);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(),
              "migration 0003_breaks: ERROR: division by zero (SQLSTATE 22012)");
    EXPECT_EQ(failed.error().Code(), "22012");
    EXPECT_EQ(Catalog(db_), catalog);
    // The ledger is "none" for the first two starts, so the adoption of the earlier build's tables
    // must be rolled back too. For the third it still holds just "1 initial_schema applied".
    EXPECT_EQ(Ledger(db_), ledger);
    if (!db_.Query("SELECT to_regclass('products') IS NULL").Bool(0, 0)) {
      // Migration 2 sets the unit to 'box', so finding 'bag' shows that row changes were undone
      // along with the schema.
      EXPECT_EQ(Column("SELECT unit FROM products"), std::vector<std::string>{"bag"});
    }
  }
}

TEST_F(MigrationsTest, RefusesAHistoryThisBuildDoesNotMatch) {
  const Migration add_a{2, "add_a", "CREATE TABLE a (id int);\n"};
  const Migration add_b{3, "add_b", "CREATE TABLE b (id int);\n"};
  // Each case makes two starts: the first runs applied, then the statement in afterwards runs if
  // there is one, and the second start with build must fail with a message that begins with error.
  struct Case {
    const char* name;
    std::vector<Migration> applied;  // what an earlier start ran
    std::string afterwards;          // then done by hand
    std::vector<Migration> build;    // what this start carries
    std::string error;
  };
  // Each case breaks one rule and keeps the rest intact. The edited file keeps its number and name
  // and changes only int to bigint, while add_c reuses the SQL of add_a, so the name alone
  // differs. Deleting version 2 leaves 1 and 3 recorded, and the last build carries 1 and 3
  // itself.
  const Case cases[] = {
      {"a file edited after it was applied", InitialAnd({add_a}), "",
       InitialAnd({{2, "add_a", "CREATE TABLE a (id bigint);\n"}}),
       "migration 0002_add_a was edited after it was applied (checksum recorded "},
      {"a migration of a newer build", InitialAnd({add_a, add_b}), "", InitialAnd({add_a}),
       "the database has migration 0003_add_b, which this build does not have: a newer build "
       "migrated it"},
      {"another migration under the same number", InitialAnd({add_a}), "",
       InitialAnd({{2, "add_c", add_a.sql}}),
       "migration 0002_add_a was applied, but this build's migration 2 is 0002_add_c"},
      {"a gap in the recorded history", InitialAnd({add_a, add_b}),
       "DELETE FROM schema_migrations WHERE version = 2", InitialAnd({add_a, add_b}),
       "migration 0002_add_a was never applied, yet later ones were"},
      {"a build whose numbers skip one", InitialAnd({}), "", InitialAnd({add_b}),
       "migration 0003_add_b is out of sequence: versions run 1, 2, 3, ... without gaps or "
       "repeats"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Query("DROP SCHEMA public CASCADE");
    db_.Query("CREATE SCHEMA public");
    auto applied = Migrate(c.applied);
    ASSERT_TRUE(applied) << applied.error().Text();
    if (!c.afterwards.empty())
      db_.Query(c.afterwards);
    const auto catalog = Catalog(db_);
    const auto ledger = Ledger(db_);

    auto refused = Migrate(c.build);
    ASSERT_FALSE(refused);
    // Only the beginning is compared, because the message about an edited file goes on with
    // checksums that the test does not spell out.
    EXPECT_EQ(refused.error().Text().substr(0, c.error.size()), c.error);
    EXPECT_EQ(Catalog(db_), catalog);
    EXPECT_EQ(Ledger(db_), ledger);
  }
}

TEST_F(MigrationsTest, MigrationThatEndsItsTransactionIsRefused) {
  const auto migrations = InitialAnd({{2, "commits", "CREATE TABLE a (id int);\nCOMMIT;\n"}});
  auto refused = Migrate(migrations);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "migration 0002_commits ended the migration transaction (COMMIT or ROLLBACK in the "
            "file); what it committed stays, and it was not recorded");
  // Migration 1 ran and was recorded in the same transaction, so the COMMIT inside migration 2
  // made both its tables and its ledger row permanent. Migration 2 is stopped before a row of its
  // own is written.
  EXPECT_EQ(Ledger(db_), std::vector<std::string>{"1 initial_schema applied"});
}

TEST_F(MigrationsTest, ConcurrentStartsTakeTurns) {
  constexpr int kStarts = 4;
  // Sized before the threads start, so each thread writes to its own element and no lock is
  // needed. The elements are read only after all the threads have been joined.
  std::vector<Result<MigrationReport>> results(kStarts);
  std::latch ready(kStarts);
  std::vector<std::thread> starts;
  starts.reserve(kStarts);
  for (int i = 0; i < kStarts; ++i) {
    starts.emplace_back([&, i] {
      boost::asio::io_context own;
      auto pool = db_.Open(own);
      // Each thread opens its pool first and then waits for the others, so the four migration runs
      // begin as close together as possible.
      ready.arrive_and_wait();
      results[static_cast<size_t>(i)] =
          RunSync(own, repository::Migrate(*pool, Context::Background()));
    });
  }
  for (auto& t : starts)
    t.join();
  int applying = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Text();
    if (!r->applied.empty()) {
      ++applying;
      EXPECT_EQ(r->applied.size(), repository::EmbeddedMigrations().size());
    }
  }
  // Exactly one start applies the whole list and the other three find nothing left to do. A list
  // split between two starts would fail the size check above.
  EXPECT_EQ(applying, 1);
  EXPECT_EQ(Ledger(db_).size(), repository::EmbeddedMigrations().size());
}

TEST_F(MigrationsTest, ConstraintsRefuseBadRows) {
  ASSERT_TRUE(Migrate());
  db_.Query("INSERT INTO users (email, password_hash) VALUES ('a@b.co', 'x')");
  // The first two collide with the user inserted above, the next two refer to parents that do not
  // exist, and the settings statement carries both halves of its own collision.
  const char* refused[] = {
      "INSERT INTO users (email, password_hash) VALUES ('a@b.co', 'y')",
      "INSERT INTO users (email, password_hash) VALUES ('A@b.co', 'y')",  // one address in any case
      "INSERT INTO stores (user_id, name) VALUES (gen_random_uuid(), 'S')",
      "INSERT INTO order_items (order_id, product_id, quantity, unit_price, total_price) VALUES "
      "(gen_random_uuid(), gen_random_uuid(), 1, 1, 1)",
      "INSERT INTO settings (user_id, key) VALUES ('11111111-1111-1111-1111-111111111111', 'k'), "
      "('11111111-1111-1111-1111-111111111111', 'k')",
  };
  for (const char* sql : refused)
    EXPECT_THROW(db_.Query(sql), std::runtime_error) << sql;
  auto user = db_.Query("SELECT id FROM users LIMIT 1");
  const std::string uid(user.Text(0, 0));
  // This insert has to succeed, so that the refusal of the next one can only come from the
  // repeated slug 's'; the names differ.
  db_.Query("INSERT INTO stores (user_id, name, slug) VALUES ($1, 'S', 's')", pg::Args(uid));
  EXPECT_THROW(
      db_.Query("INSERT INTO stores (user_id, name, slug) VALUES ($1, 'T', 's')", pg::Args(uid)),
      std::runtime_error);
}

// A database that already holds two accounts whose addresses differ only by case keeps both: the
// migration that makes addresses case-blind gives it a plain index instead of failing.
TEST_F(MigrationsTest, AccountsDifferingOnlyByCaseSurviveTheCaseBlindIndex) {
  const auto all = repository::EmbeddedMigrations();
  size_t before = 0;
  // Finds the migration by part of its name, so the test does not depend on its number. The index
  // is also the count of migrations before it: at index 3, first(3) runs versions 1 to 3. If no
  // name matches, before ends at the size of the list and the assertion below stops the test.
  while (before < all.size() && all[before].name.find("email_any_case") == std::string::npos)
    ++before;
  ASSERT_LT(before, all.size());
  ASSERT_TRUE(Migrate(all.first(before)));
  db_.Query("INSERT INTO users (email, password_hash) VALUES ('a@b.co', 'x'), ('A@b.co', 'y')");
  ASSERT_TRUE(Migrate());
  EXPECT_EQ(db_.Query("SELECT count(*) FROM users").Int(0, 0), 2);
  // A unique index would read "CREATE UNIQUE INDEX" and fail the pattern, so "t" shows that a
  // plain one was built.
  EXPECT_EQ(db_.Query("SELECT indexdef LIKE 'CREATE INDEX%' FROM pg_indexes "
                      "WHERE indexname = 'idx_users_email_lower'")
                .Text(0, 0),
            "t");
}

// The ledger starts every product's history at the level it has, and no statement can rewrite
// that history afterwards.
TEST_F(MigrationsTest, StockLedgerStartsFromTodaysStockAndRefusesChanges) {
  // Stops after migration 1 so that the products exist before the stock ledger is created.
  ASSERT_TRUE(MigrateInitial());
  db_.Query(R"(
INSERT INTO products (id, store_id, name, price, stock_quantity, created_at)
VALUES ('00000000-0000-0000-0000-00000000000a', gen_random_uuid(), 'Five', 1, 5, now()),
       ('00000000-0000-0000-0000-00000000000b', gen_random_uuid(), 'Owed', 1, -2, now()),
       ('00000000-0000-0000-0000-00000000000c', gen_random_uuid(), 'Unknown', 1, NULL, NULL))");
  auto migrated = Migrate();
  ASSERT_TRUE(migrated) << migrated.error().Text();

  // Each product gets one opening movement whose change and balance both equal its stock: 5 gives
  // 5 and 5, -2 gives -2 and -2. The NULL stock became 0 in the product as well; since
  // concatenating NULL yields NULL, a value left unset would spoil the whole line.
  EXPECT_EQ(Column(R"(
SELECT p.name || ' ' || p.stock_quantity || ' ' || m.change || ' ' || m.balance_after || ' '
       || m.reason || ' ' || (m.store_id = p.store_id)
FROM products p
JOIN stock_movements m ON m.product_id = p.id
ORDER BY p.name)"),
            (std::vector<std::string>{"Five 5 5 5 initial true", "Owed -2 -2 -2 initial true",
                                      "Unknown 0 0 0 initial true"}));
  EXPECT_THROW(db_.Query("INSERT INTO products (store_id, name, price, stock_quantity) "
                         "VALUES (gen_random_uuid(), 'No stock', 1, NULL)"),
               std::runtime_error);
  // TRUNCATE fires no row-level triggers, so a guard against DELETE does not cover it and it is
  // tried separately. The insert gives the reason 'gift', which the table does not accept.
  for (const char* sql : {"UPDATE stock_movements SET change = 0", "DELETE FROM stock_movements",
                          "TRUNCATE stock_movements",
                          "INSERT INTO stock_movements (store_id, product_id, change, "
                          "balance_after, reason) SELECT store_id, product_id, 1, 1, 'gift' "
                          "FROM stock_movements LIMIT 1"}) {
    EXPECT_THROW(db_.Query(sql), std::runtime_error) << sql;
  }
  // Only the movements of 5 and -2 are nonzero. The update or a deletion would have lowered the
  // count to 0, and the extra insert would have raised it to 3.
  EXPECT_EQ(Column("SELECT count(*) FROM stock_movements WHERE change <> 0"),
            std::vector<std::string>{"2"});
}

}  // namespace
