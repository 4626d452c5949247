-- The benchmark's data set, added to the stores the bench script signed up (one per user):
-- 10,000 products per store (ids md5('p' || n), n = 1..100,000 in store order) with ample stock,
-- and 10,000 orders per store of 1-5 items over the last 90 days, with consistent totals.
BEGIN;
CREATE TEMP TABLE bench_stores AS
  SELECT id, row_number() OVER (ORDER BY name) - 1 AS k FROM stores;

INSERT INTO products (id, store_id, name, sku, description, price, cost_price, stock_quantity,
                      low_stock_threshold, category, is_active, created_at, updated_at, status)
SELECT md5('p' || n)::uuid, s.id, 'Product ' || n, 'SKU-' || n, 'A product of the benchmark',
       round((1 + (n % 97) * 1.25)::numeric, 2), round((0.5 + (n % 97) * 0.6)::numeric, 2),
       CASE WHEN n % 50 = 0 THEN 3 ELSE 1000000000 END, 10,
       (ARRAY['drinks', 'food', 'home', 'tools'])[1 + n % 4], true,
       now() - (n % 365) * interval '1 day', now(), 'active'
FROM generate_series(1, 100000) n JOIN bench_stores s ON s.k = (n - 1) / 10000;

INSERT INTO orders (id, store_id, order_number, customer_name, customer_email, subtotal,
                    tax_amount, discount_amount, total_amount, status, payment_status, source,
                    created_at, updated_at)
SELECT md5('o' || n)::uuid, s.id, 'SEED-' || lpad(n::text, 6, '0'), 'Customer ' || (n % 997),
       'c' || (n % 997) || '@example.com', 0, 0, 0, 0,
       (ARRAY['PENDING', 'CONFIRMED', 'PROCESSING', 'SHIPPED', 'DELIVERED', 'COMPLETED',
              'COMPLETED', 'CANCELLED'])[1 + n % 8],
       CASE WHEN n % 8 IN (5, 6) THEN 'PAID' ELSE 'PENDING' END, 'manual',
       now() - (n % 90) * interval '1 day' - (n % 1440) * interval '1 minute', now()
FROM generate_series(1, 100000) n JOIN bench_stores s ON s.k = (n - 1) / 10000;

INSERT INTO order_items (id, order_id, product_id, quantity, unit_price, total_price, cost_price,
                         product_name, product_sku, created_at, updated_at)
SELECT gen_random_uuid(), md5('o' || n)::uuid, md5('p' || p)::uuid, q,
       round((1 + (p % 97) * 1.25)::numeric, 2), q * round((1 + (p % 97) * 1.25)::numeric, 2),
       round((0.5 + (p % 97) * 0.6)::numeric, 2), 'Product ' || p, 'SKU-' || p, now(), now()
FROM generate_series(1, 100000) n,
     LATERAL generate_series(1, 1 + n % 5) i,
     LATERAL (SELECT ((n - 1) / 10000) * 10000 + 1 + (n * 7 + i * 131) % 10000 AS p,
                     1 + (n + i) % 3 AS q) pick;

-- The totals are set after the lines; the store's days are drawn once at the end instead of
-- order by order.
ALTER TABLE orders DISABLE TRIGGER orders_tally_changes;
UPDATE orders o SET subtotal = t.sum, total_amount = t.sum
FROM (SELECT order_id, sum(total_price) AS sum FROM order_items GROUP BY order_id) t
WHERE t.order_id = o.id;
ALTER TABLE orders ENABLE TRIGGER orders_tally_changes;
SELECT rebuild_sales_days(id) FROM stores;
COMMIT;
ANALYZE;
