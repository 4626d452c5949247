-- Grows bench/scale's one store from :p_from to :p_to products and from :o_from to :o_to
-- orders (psql variables), so each size adds only the difference to the one before.
-- Product n has id md5('p' || n), order n md5('o' || n); an order holds 1-5 lines over any of
-- the store's products at the time, its totals the sum of its lines; orders spread evenly over
-- the last 365 days, statuses and payment states mixed as in seed.sql.
\set ON_ERROR_STOP on
SELECT id AS store FROM stores \gset
BEGIN;
-- Deterministic picks, so an order's totals can be summed from the very lines inserted after
-- it (inlined by the planner: plain immutable SQL expressions).
CREATE FUNCTION pg_temp.scale_product(n bigint, i int, products bigint) RETURNS bigint
  LANGUAGE sql IMMUTABLE AS $$ SELECT 1 + (n * 7919 + i * 104729) % products $$;
CREATE FUNCTION pg_temp.scale_price(p bigint) RETURNS numeric
  LANGUAGE sql IMMUTABLE AS $$ SELECT round((1 + (p % 97) * 1.25)::numeric, 2) $$;
CREATE FUNCTION pg_temp.scale_quantity(n bigint, i int) RETURNS int
  LANGUAGE sql IMMUTABLE AS $$ SELECT (1 + (n + i) % 3)::int $$;

-- Through the insert trigger: every 50th product starts below its threshold with its alert open.
INSERT INTO products (id, store_id, name, sku, description, price, cost_price, stock_quantity,
                      low_stock_threshold, category, is_active, created_at, updated_at, status)
SELECT md5('p' || n)::uuid, :'store', 'Product ' || n, 'SKU-' || n, 'A product of the benchmark',
       pg_temp.scale_price(n), round((0.5 + (n % 97) * 0.6)::numeric, 2),
       CASE WHEN n % 50 = 0 THEN 3 ELSE 1000000000 END, 10,
       (ARRAY['drinks', 'food', 'home', 'tools'])[1 + n % 4], true,
       now() - (n % 365) * interval '1 day' - (n % 1440) * interval '1 minute', now(), 'active'
FROM generate_series(:p_from::bigint + 1, :p_to) n;

-- The lines are built to match their orders and products, so checking each of millions of
-- references one by one would only slow the seed down: the foreign keys' triggers are off for
-- the orders and their lines (replication role, this transaction only).
SET LOCAL session_replication_role = replica;

-- 7919 is prime to the 525,600 minutes of 365 days: every minute of the year gets its share.
-- The rows are written in time order, as a live store writes them (its orders and their lines
-- lie on the disk roughly as they were placed); written in id order they would scatter a day's
-- orders over the whole table, and every read of a period would pay for it.
INSERT INTO orders (id, store_id, order_number, customer_name, customer_email, subtotal,
                    tax_amount, discount_amount, total_amount, status, payment_status, source,
                    created_at, updated_at, paid_at)
SELECT md5('o' || n)::uuid, :'store', 'SEED-' || lpad(n::text, 7, '0'), 'Customer ' || (n % 997),
       'c' || (n % 997) || '@example.com', t.sum, 0, 0, t.sum,
       (ARRAY['PENDING', 'CONFIRMED', 'PROCESSING', 'SHIPPED', 'DELIVERED', 'COMPLETED',
              'COMPLETED', 'CANCELLED'])[1 + n % 8],
       CASE WHEN n % 8 IN (5, 6) THEN 'PAID' ELSE 'PENDING' END, 'manual',
       at.t, at.t, CASE WHEN n % 8 IN (5, 6) THEN at.t + interval '5 minutes' END
FROM generate_series(:o_from::bigint + 1, :o_to) n,
     LATERAL (SELECT now() - ((n * 7919) % 525600) * interval '1 minute'
                     - (n % 60) * interval '1 second' AS t) at,
     LATERAL (SELECT sum(pg_temp.scale_quantity(n, i)
                         * pg_temp.scale_price(pg_temp.scale_product(n, i, :p_to))) AS sum
              FROM generate_series(1, 1 + (n % 5)::int) i) t
ORDER BY at.t, n;

INSERT INTO order_items (id, order_id, product_id, quantity, unit_price, total_price, cost_price,
                         product_name, product_sku, created_at, updated_at)
SELECT gen_random_uuid(), md5('o' || n)::uuid, md5('p' || p)::uuid, q, pg_temp.scale_price(p),
       q * pg_temp.scale_price(p), round((0.5 + (p % 97) * 0.6)::numeric, 2), 'Product ' || p,
       'SKU-' || p, at.t, at.t
FROM generate_series(:o_from::bigint + 1, :o_to) n,
     LATERAL (SELECT now() - ((n * 7919) % 525600) * interval '1 minute'
                     - (n % 60) * interval '1 second' AS t) at,
     LATERAL generate_series(1, 1 + (n % 5)::int) i,
     LATERAL (SELECT pg_temp.scale_product(n, i, :p_to) AS p,
                     pg_temp.scale_quantity(n, i) AS q) pick
ORDER BY at.t, n, i;
-- Written without the triggers that keep the store's days: drawn once here instead.
SELECT rebuild_sales_days(:'store');
COMMIT;
