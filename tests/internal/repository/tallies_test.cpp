#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "internal/database/migrations.hpp"
#include "pkg/context/run.hpp"
#include "tests/support/pg.hpp"

namespace {

using context::Context;
using context::RunSync;
using testing_support::TestDatabase;

// The per-store tallies the catalogue pages and the dashboard read must equal, after any write,
// what counting the rows themselves gives. Each step below is a kind of write the server (or an
// import, or a fix by hand) makes; after each one every tally is compared with a count of the
// rows.
class TalliesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = db_.Open(io_);
    auto migrated = RunSync(
        io_, repository::Migrate(*pool, Context::Background(), repository::EmbeddedMigrations()));
    ASSERT_TRUE(migrated) << migrated.error().Text();
    db_.Query(R"(
        INSERT INTO users (id, email, password_hash, first_name, last_name)
        VALUES (md5('u')::uuid, 'u@example.com', 'x', 'U', 'V'))");
    db_.Query(R"(
        INSERT INTO stores (id, user_id, name, slug, timezone)
        VALUES (md5('a')::uuid, md5('u')::uuid, 'A', 'a', 'Asia/Kolkata'),
               (md5('b')::uuid, md5('u')::uuid, 'B', 'b', 'America/Mexico_City'))");
  }

  // Days on which the tally differs from the orders themselves (a day the tally holds with
  // nothing on it is no difference).
  int64_t DaysAmiss() {
    return db_
        .Query(R"(
        WITH counted AS (
          SELECT o.store_id,
                 coalesce((o.created_at AT TIME ZONE store_zone(o.store_id))::date,
                          '-infinity') AS day,
                 count(*) FILTER (WHERE s.sale) AS orders,
                 coalesce(sum(o.subtotal) FILTER (WHERE s.sale), 0) AS subtotal,
                 coalesce(sum(o.tax_amount) FILTER (WHERE s.sale), 0) AS tax,
                 coalesce(sum(o.total_amount) FILTER (WHERE s.sale), 0) AS total,
                 coalesce(sum((SELECT sum(quantity) FROM order_items AS i
                               WHERE i.order_id = o.id)) FILTER (WHERE s.sale), 0) AS items,
                 count(*) FILTER (WHERE s.sale AND o.payment_status = 'PENDING') AS pending,
                 coalesce(sum(o.total_amount) FILTER (WHERE NOT s.sale), 0) AS cancelled_refunded
          FROM orders AS o,
               LATERAL (SELECT (o.status != 'CANCELLED' AND o.payment_status != 'REFUNDED')
                               IS TRUE AS sale) AS s
          GROUP BY 1, 2
        )
        SELECT count(*)
        FROM counted AS c
        FULL JOIN store_sales_days AS d
          USING (store_id, day)
        WHERE (coalesce(c.orders, 0), coalesce(c.subtotal, 0), coalesce(c.tax, 0),
               coalesce(c.total, 0), coalesce(c.items, 0), coalesce(c.pending, 0),
               coalesce(c.cancelled_refunded, 0))
              IS DISTINCT FROM
              (coalesce(d.orders, 0), coalesce(d.subtotal, 0), coalesce(d.tax, 0),
               coalesce(d.total, 0), coalesce(d.items, 0), coalesce(d.pending_payments, 0),
               coalesce(d.cancelled_refunded, 0)))")
        .Int(0, 0);
  }

  // Stores whose catalogue tally differs from their products.
  int64_t CataloguesAmiss() {
    return db_
        .Query(R"(
        WITH counted AS (
          SELECT store_id,
                 count(*) FILTER (WHERE is_active IS TRUE) AS active,
                 count(*) FILTER (WHERE is_active IS TRUE AND stock_quantity <= 0) AS sold_out
          FROM products
          GROUP BY store_id
        )
        SELECT count(*)
        FROM counted AS c
        FULL JOIN store_catalogues AS t
          USING (store_id)
        WHERE (coalesce(c.active, 0), coalesce(c.sold_out, 0))
              IS DISTINCT FROM (coalesce(t.active_products, 0), coalesce(t.sold_out, 0)))")
        .Int(0, 0);
  }

  int64_t Version(const char* store) {
    return db_
        .Query(
            "SELECT coalesce(max(version), 0) FROM store_catalogues WHERE store_id = md5($1)::uuid",
            pg::Args(std::string(store)))
        .Int(0, 0);
  }

  boost::asio::io_context io_;
  TestDatabase db_;
};

TEST_F(TalliesTest, OrderDaysFollowEveryKindOfWrite) {
  const char* steps[] = {
      // Several orders in one statement, in two stores, across local midnights; one cancelled,
      // one refunded, one without a creation time.
      R"(INSERT INTO orders (id, store_id, order_number, customer_name, subtotal, tax_amount,
                             total_amount, status, payment_status, created_at)
         VALUES (md5('o1')::uuid, md5('a')::uuid, 'n1', 'c', 10, 1, 11, 'PENDING', 'PENDING',
                 '2026-03-01 18:00Z'),
                (md5('o2')::uuid, md5('a')::uuid, 'n2', 'c', 20, 0, 20, 'DELIVERED', 'PAID',
                 '2026-03-01 19:00Z'),
                (md5('o3')::uuid, md5('a')::uuid, 'n3', 'c', 5, 0, 5, 'CANCELLED', 'PENDING',
                 '2026-03-02 02:00Z'),
                (md5('o4')::uuid, md5('b')::uuid, 'n4', 'c', 7, 0, 7, 'DELIVERED', 'REFUNDED',
                 '2026-03-02 02:00Z'),
                (md5('o5')::uuid, md5('b')::uuid, 'n5', 'c', 3, 0, 3, 'PENDING', 'PENDING',
                 NULL))",
      // Lines of several orders in one statement.
      R"(INSERT INTO products (id, store_id, name, price, stock_quantity)
         VALUES (md5('p1')::uuid, md5('a')::uuid, 'P1', 1, 100),
                (md5('p2')::uuid, md5('b')::uuid, 'P2', 1, 100))",
      R"(INSERT INTO order_items (id, order_id, product_id, quantity, unit_price, total_price)
         VALUES (gen_random_uuid(), md5('o1')::uuid, md5('p1')::uuid, 2, 1, 2),
                (gen_random_uuid(), md5('o1')::uuid, md5('p1')::uuid, 3, 1, 3),
                (gen_random_uuid(), md5('o2')::uuid, md5('p1')::uuid, 4, 1, 4),
                (gen_random_uuid(), md5('o3')::uuid, md5('p1')::uuid, 5, 1, 5),
                (gen_random_uuid(), md5('o5')::uuid, md5('p2')::uuid, 6, 1, 6))",
      // Status and payment changes, into and out of a sale.
      "UPDATE orders SET status = 'CANCELLED' WHERE id = md5('o1')::uuid",
      "UPDATE orders SET status = 'PENDING' WHERE id = md5('o1')::uuid",
      "UPDATE orders SET payment_status = 'PAID' WHERE id = md5('o1')::uuid",
      "UPDATE orders SET payment_status = 'REFUNDED' WHERE id = md5('o2')::uuid",
      "UPDATE orders SET status = 'PENDING', payment_status = 'PENDING' WHERE id = md5('o3')::uuid",
      // Amounts, times and stores changed in place; a change that changes nothing.
      R"(UPDATE orders SET subtotal = 30, total_amount = 33, tax_amount = 3
         WHERE id = md5('o1')::uuid)",
      "UPDATE orders SET created_at = '2026-02-27 12:00Z' WHERE id = md5('o1')::uuid",
      "UPDATE orders SET created_at = now() WHERE id = md5('o5')::uuid",
      "UPDATE orders SET store_id = md5('b')::uuid WHERE id = md5('o3')::uuid",
      "UPDATE orders SET status = status, updated_at = now()",
      // Every order at once.
      "UPDATE orders SET status = 'CONFIRMED'",
      // The store's clock moves: its days are drawn anew.
      "UPDATE stores SET timezone = 'Pacific/Kiritimati' WHERE id = md5('a')::uuid",
      "UPDATE stores SET timezone = 'Not/AZone' WHERE id = md5('b')::uuid",
  };
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    db_.Query(step);
    ASSERT_EQ(DaysAmiss(), 0);
  }
}

TEST_F(TalliesTest, CatalogueCountsFollowEveryKindOfWrite) {
  struct Step {
    const char* sql;
    bool searchable;  // whether a search could see the change: the version moves
  } steps[] = {
      {R"(INSERT INTO products (id, store_id, name, sku, price, stock_quantity, is_active)
          SELECT md5('p' || n)::uuid, CASE WHEN n % 2 = 0 THEN md5('a')::uuid
                                          ELSE md5('b')::uuid END,
                 'P' || n, 'S' || n, 1, n % 4, n % 5 != 0
          FROM generate_series(1, 40) AS n)",
       true},
      // Stock that stays above zero changes nothing tallied; stock crossing zero does.
      {"UPDATE products SET stock_quantity = stock_quantity + 10 WHERE stock_quantity > 0", false},
      {"UPDATE products SET stock_quantity = 0 WHERE id = md5('p2')::uuid", true},
      {"UPDATE products SET stock_quantity = -3 WHERE id = md5('p22')::uuid", true},
      {"UPDATE products SET stock_quantity = -5 WHERE id = md5('p22')::uuid", false},
      {"UPDATE products SET is_active = false WHERE id = md5('p6')::uuid", true},
      {"UPDATE products SET is_active = NULL WHERE id = md5('p8')::uuid", true},
      {"UPDATE products SET is_active = true WHERE id IN (md5('p6')::uuid, md5('p10')::uuid)",
       true},
      {"UPDATE products SET name = 'Renamed' WHERE id = md5('p12')::uuid", true},
      {"UPDATE products SET description = 'Now described' WHERE id = md5('p14')::uuid", true},
      {"UPDATE products SET price = 9 WHERE store_id = md5('a')::uuid", false},
      {"UPDATE products SET store_id = md5('b')::uuid WHERE id = md5('p16')::uuid", true},
      {R"(WITH alerts AS (DELETE FROM stock_alerts
                          WHERE product_id IN (md5('p18')::uuid, md5('p20')::uuid, md5('p4')::uuid))
          DELETE FROM products
          WHERE id IN (md5('p18')::uuid, md5('p20')::uuid, md5('p4')::uuid))",
       true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.sql);
    const int64_t before = Version("a");
    db_.Query(step.sql);
    ASSERT_EQ(CataloguesAmiss(), 0);
    if (step.searchable)
      EXPECT_GT(Version("a"), before);
    else
      EXPECT_EQ(Version("a"), before);
  }
}

}  // namespace
