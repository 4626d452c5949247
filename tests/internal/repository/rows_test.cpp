/*
 * Takes the columns of products and orders from the PostgreSQL catalog, after the first embedded
 * migration alone, and passes each name to SortClause. Because the list comes from the catalog, a
 * column the sort code leaves out fails here without a hand-kept list. Fixed calls at the end
 * cover the fallbacks and the table alias.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "internal/database/migrations.hpp"
#include "internal/database/rows.hpp"
#include "pkg/context/run.hpp"
#include "tests/support/pg.hpp"

namespace {

// Pages of products and orders could be sorted by any column those tables had before numbered
// migrations; they still can.
TEST(SortClause, EveryColumnOfTheInitialProductsAndOrdersIsSortable) {
  boost::asio::io_context io;
  testing_support::TestDatabase db;
  auto pool = db.Open(io);
  auto migrated =
      context::RunSync(io, repository::Migrate(*pool, context::Context::Background(),
                                               repository::EmbeddedMigrations().first(1)));
  ASSERT_TRUE(migrated) << migrated.error().Text();
  for (const std::string table : {"products", "orders"}) {
    // The name goes to SortClause in capitals and must come back in the catalog's spelling; the
    // column id gives "id asc, id asc".
    auto columns = db.Query(R"(
SELECT attname, upper(attname)
FROM pg_attribute
WHERE attrelid = $1::regclass
  AND attnum > 0
  AND NOT attisdropped)",
                            pg::Args(table));
    ASSERT_GT(columns.Size(), 20) << table;
    for (int i = 0; i < columns.Size(); ++i) {
      const std::string column(columns.Text(i, 0));
      EXPECT_EQ(repository::rows::SortClause(table, std::string(columns.Text(i, 1)), "ASC"),
                column + " asc, id asc");
    }
  }
  // A column the table lacks falls back to created_at, yet a valid direction is kept.
  EXPECT_EQ(repository::rows::SortClause("products", "total_amount", "asc"),
            "created_at asc, id asc");
  EXPECT_EQ(repository::rows::SortClause("orders", "nope;drop", "sideways"),
            "created_at desc, id desc");
  EXPECT_EQ(repository::rows::SortClause("orders", "Total_Amount", "DESC", "o"),
            "o.total_amount desc, o.id desc");
}

}  // namespace
