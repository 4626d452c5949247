-- What a catalogue page and the dashboard show is kept in step by the writes that change it, in
-- the writer's own transaction, so reading it costs the same for a store of a thousand products
-- or of a million orders. Triggers keep the tallies: no write path (a creation, an import, a
-- status change, a refund, a new time zone of the store) can forget one.

-- A page of the catalogue, newest first: the ids of a page are read from this index alone, and
-- only the page's own rows from the table. The id breaks ties, so pages never overlap.
CREATE INDEX products_store_listing ON products (store_id, is_active, created_at, id);

-- Per store: its active products, those of them sold out (stock at or below zero), and a
-- version that moves with every change a search could see (a product added, removed, renamed,
-- activated or moved), under which counts of a search may be remembered.
CREATE TABLE store_catalogues (
  store_id uuid PRIMARY KEY,
  active_products bigint NOT NULL DEFAULT 0,
  sold_out bigint NOT NULL DEFAULT 0,
  version bigint NOT NULL DEFAULT 0
);

CREATE FUNCTION tally_catalogue(store uuid, active bigint, sold_out bigint)
RETURNS void
LANGUAGE sql AS $$
  INSERT INTO store_catalogues AS c (store_id, active_products, sold_out, version)
  VALUES (store, active, sold_out, 1)
  ON CONFLICT (store_id) DO UPDATE
  SET active_products = c.active_products + EXCLUDED.active_products,
      sold_out = c.sold_out + EXCLUDED.sold_out,
      version = c.version + 1
$$;

-- The store's tally counted anew from its products (after a bulk load that ran without triggers).
CREATE FUNCTION recount_catalogue(store uuid)
RETURNS void
LANGUAGE sql AS $$
  INSERT INTO store_catalogues AS c (store_id, active_products, sold_out, version)
  SELECT store,
         count(*) FILTER (WHERE is_active IS TRUE),
         count(*) FILTER (WHERE is_active IS TRUE AND stock_quantity <= 0),
         1
  FROM products
  WHERE store_id = store
  ON CONFLICT (store_id) DO UPDATE
  SET active_products = EXCLUDED.active_products,
      sold_out = EXCLUDED.sold_out,
      version = c.version + 1
$$;

SELECT recount_catalogue(id) FROM stores;

-- Products added or removed, a statement at a time: an import of thousands is one update per
-- store.
CREATE FUNCTION products_arrived()
RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM tally_catalogue(store_id, sum((is_active IS TRUE)::int),
                          sum((is_active IS TRUE AND stock_quantity <= 0)::int))
  FROM arrived
  GROUP BY store_id;
  RETURN NULL;
END
$$;

CREATE FUNCTION products_left()
RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM tally_catalogue(store_id, -sum((is_active IS TRUE)::int),
                          -sum((is_active IS TRUE AND stock_quantity <= 0)::int))
  FROM departed
  GROUP BY store_id;
  RETURN NULL;
END
$$;

CREATE TRIGGER products_tally_arrivals
AFTER INSERT ON products
REFERENCING NEW TABLE AS arrived
FOR EACH STATEMENT EXECUTE FUNCTION products_arrived();

CREATE TRIGGER products_tally_departures
AFTER DELETE ON products
REFERENCING OLD TABLE AS departed
FOR EACH STATEMENT EXECUTE FUNCTION products_left();

CREATE FUNCTION products_tally()
RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM tally_catalogue(OLD.store_id, -(OLD.is_active IS TRUE)::int,
                          -(OLD.is_active IS TRUE AND OLD.stock_quantity <= 0)::int);
  PERFORM tally_catalogue(NEW.store_id, (NEW.is_active IS TRUE)::int,
                          (NEW.is_active IS TRUE AND NEW.stock_quantity <= 0)::int);
  RETURN NULL;
END
$$;

-- A sale takes stock from products all day long: only a crossing of zero counts here, so an
-- ordinary stock change never touches the store's row.
CREATE TRIGGER products_tally_changes
AFTER UPDATE OF store_id, is_active, stock_quantity, name, sku, description ON products
FOR EACH ROW
WHEN (OLD.store_id IS DISTINCT FROM NEW.store_id
      OR OLD.is_active IS DISTINCT FROM NEW.is_active
      OR (OLD.stock_quantity <= 0) IS DISTINCT FROM (NEW.stock_quantity <= 0)
      OR OLD.name IS DISTINCT FROM NEW.name
      OR OLD.sku IS DISTINCT FROM NEW.sku
      OR OLD.description IS DISTINCT FROM NEW.description)
EXECUTE FUNCTION products_tally();

-- Per store and day of the store's own calendar, what the dashboard and the sales report read:
-- the sales (orders neither cancelled nor refunded: their count, amounts, items, and those of
-- them awaiting payment) and the amount of the orders cancelled or refunded. An order without a
-- creation time is on no day ('-infinity') but still awaits its payment.
CREATE TABLE store_sales_days (
  store_id uuid NOT NULL,
  day date NOT NULL,
  orders bigint NOT NULL DEFAULT 0,
  subtotal numeric NOT NULL DEFAULT 0,
  discounts numeric NOT NULL DEFAULT 0,
  tax numeric NOT NULL DEFAULT 0,
  total numeric NOT NULL DEFAULT 0,
  items numeric NOT NULL DEFAULT 0,
  pending_payments bigint NOT NULL DEFAULT 0,
  cancelled_refunded numeric NOT NULL DEFAULT 0,
  PRIMARY KEY (store_id, day)
);

CREATE FUNCTION sales_day(created timestamptz, zone text)
RETURNS date
LANGUAGE sql STABLE AS $$
  SELECT coalesce((created AT TIME ZONE zone)::date, '-infinity'::date)
$$;

-- What one order adds to its day, negated (sign -1) when it leaves: a row of the day's figures.
CREATE TYPE sales_tally AS (
  orders int,
  subtotal numeric,
  discounts numeric,
  tax numeric,
  total numeric,
  items numeric,
  pending int,
  cancelled_refunded numeric
);

CREATE FUNCTION order_tally(o orders, sign int)
RETURNS sales_tally
LANGUAGE sql STABLE AS $$
  SELECT ROW(sign * s.sale::int,
             sign * CASE WHEN s.sale THEN coalesce(o.subtotal, 0) ELSE 0 END,
             sign * CASE WHEN s.sale THEN coalesce(o.discount_amount, 0) ELSE 0 END,
             sign * CASE WHEN s.sale THEN coalesce(o.tax_amount, 0) ELSE 0 END,
             sign * CASE WHEN s.sale THEN coalesce(o.total_amount, 0) ELSE 0 END,
             sign * CASE WHEN s.sale
                         THEN (SELECT coalesce(sum(i.quantity), 0)
                               FROM order_items AS i
                               WHERE i.order_id = o.id)
                         ELSE 0 END,
             sign * (s.sale AND o.payment_status = 'PENDING')::int,
             sign * CASE WHEN s.sale IS FALSE THEN coalesce(o.total_amount, 0) ELSE 0 END
            )::sales_tally
  FROM (SELECT (o.status != 'CANCELLED' AND o.payment_status != 'REFUNDED') IS TRUE AS sale) AS s
$$;

-- The store's days written anew from its orders, on its clock of now (a new time zone, or a
-- bulk load that ran without triggers).
CREATE FUNCTION rebuild_sales_days(store uuid)
RETURNS void
LANGUAGE sql AS $$
  DELETE FROM store_sales_days
  WHERE store_id = store;
  INSERT INTO store_sales_days (store_id, day, orders, subtotal, discounts, tax, total, items,
                                pending_payments, cancelled_refunded)
  SELECT store, sales_day(o.created_at, zone), sum((t).orders), sum((t).subtotal),
         sum((t).discounts), sum((t).tax), sum((t).total), sum((t).items), sum((t).pending),
         sum((t).cancelled_refunded)
  FROM store_zone(store) AS zone,
       orders AS o,
       LATERAL (SELECT order_tally(o, 1) AS t) AS tally
  WHERE o.store_id = store
  GROUP BY 2;
$$;

SELECT rebuild_sales_days(id) FROM stores;

-- Every change to a store's days holds them shared (pg_advisory_xact_lock_shared of
-- 'sales-days:<store>'); a new time zone holds them alone while it redraws them, so no sale
-- lands on a day of the old clock afterwards. The statements that write take their snapshot
-- after the lock, and with it the store's zone.
CREATE FUNCTION hold_sales_days(store uuid)
RETURNS void
LANGUAGE sql AS $$
  SELECT pg_advisory_xact_lock_shared(hashtext('sales-days:' || store))
$$;

-- Adds tallies to their days: one row per store and day, however many orders.
CREATE FUNCTION add_to_sales_days(store uuid, day date, t sales_tally)
RETURNS void
LANGUAGE sql AS $$
  INSERT INTO store_sales_days AS d (store_id, day, orders, subtotal, discounts, tax, total,
                                     items, pending_payments, cancelled_refunded)
  VALUES (store, day, t.orders, t.subtotal, t.discounts, t.tax, t.total, t.items, t.pending,
          t.cancelled_refunded)
  ON CONFLICT (store_id, day) DO UPDATE
  SET orders = d.orders + EXCLUDED.orders,
      subtotal = d.subtotal + EXCLUDED.subtotal,
      discounts = d.discounts + EXCLUDED.discounts,
      tax = d.tax + EXCLUDED.tax,
      total = d.total + EXCLUDED.total,
      items = d.items + EXCLUDED.items,
      pending_payments = d.pending_payments + EXCLUDED.pending_payments,
      cancelled_refunded = d.cancelled_refunded + EXCLUDED.cancelled_refunded
$$;

-- New orders, a statement at a time. Their lines come after them (the lines refer to them), so
-- a new order's items count when its lines arrive.
CREATE FUNCTION orders_arrived()
RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM hold_sales_days(store_id)
  FROM (SELECT DISTINCT store_id FROM arrived) AS stores;
  PERFORM add_to_sales_days(store_id, day,
                            ROW(sum((t).orders), sum((t).subtotal), sum((t).discounts),
                                sum((t).tax), sum((t).total), 0, sum((t).pending),
                                sum((t).cancelled_refunded))::sales_tally)
  FROM (SELECT a.store_id,
               sales_day(a.created_at, z.zone) AS day,
               ROW(s.sale::int,
                   CASE WHEN s.sale THEN coalesce(a.subtotal, 0) ELSE 0 END,
                   CASE WHEN s.sale THEN coalesce(a.discount_amount, 0) ELSE 0 END,
                   CASE WHEN s.sale THEN coalesce(a.tax_amount, 0) ELSE 0 END,
                   CASE WHEN s.sale THEN coalesce(a.total_amount, 0) ELSE 0 END,
                   0,
                   (s.sale AND a.payment_status = 'PENDING')::int,
                   CASE WHEN s.sale IS FALSE THEN coalesce(a.total_amount, 0) ELSE 0 END
                  )::sales_tally AS t
        FROM arrived AS a
        JOIN (SELECT store_id, store_zone(store_id) AS zone
              FROM (SELECT DISTINCT store_id FROM arrived) AS stores) AS z
          ON z.store_id = a.store_id,
        LATERAL (SELECT (a.status != 'CANCELLED' AND a.payment_status != 'REFUNDED') IS TRUE
                        AS sale) AS s) AS each_order
  GROUP BY store_id, day;
  RETURN NULL;
END
$$;

-- An order's change: what it added before leaves its day, what it adds now comes to its day.
CREATE FUNCTION orders_tally()
RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM hold_sales_days(OLD.store_id);
  PERFORM hold_sales_days(NEW.store_id);
  PERFORM add_to_sales_days(OLD.store_id, sales_day(OLD.created_at, store_zone(OLD.store_id)),
                            order_tally(OLD, -1));
  PERFORM add_to_sales_days(NEW.store_id, sales_day(NEW.created_at, store_zone(NEW.store_id)),
                            order_tally(NEW, 1));
  RETURN NULL;
END
$$;

-- Orders and their lines are never deleted: only their arrival and their changes count.
CREATE TRIGGER orders_tally_arrivals
AFTER INSERT ON orders
REFERENCING NEW TABLE AS arrived
FOR EACH STATEMENT EXECUTE FUNCTION orders_arrived();

CREATE TRIGGER orders_tally_changes
AFTER UPDATE OF store_id, created_at, status, payment_status, subtotal, discount_amount,
                tax_amount, total_amount ON orders
FOR EACH ROW
WHEN (OLD.store_id IS DISTINCT FROM NEW.store_id
      OR OLD.created_at IS DISTINCT FROM NEW.created_at
      OR OLD.status IS DISTINCT FROM NEW.status
      OR OLD.payment_status IS DISTINCT FROM NEW.payment_status
      OR OLD.subtotal IS DISTINCT FROM NEW.subtotal
      OR OLD.discount_amount IS DISTINCT FROM NEW.discount_amount
      OR OLD.tax_amount IS DISTINCT FROM NEW.tax_amount
      OR OLD.total_amount IS DISTINCT FROM NEW.total_amount)
EXECUTE FUNCTION orders_tally();

-- New lines count their quantities on their order's day while the order is a sale. (Lines are
-- written with their order and never changed after.)
CREATE FUNCTION order_items_arrived()
RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM hold_sales_days(store_id)
  FROM (SELECT DISTINCT o.store_id
        FROM arrived AS a
        JOIN orders AS o ON o.id = a.order_id) AS stores;
  PERFORM add_to_sales_days(store_id, day, ROW(0, 0, 0, 0, 0, items, 0, 0)::sales_tally)
  FROM (SELECT o.store_id,
               sales_day(o.created_at, store_zone(o.store_id)) AS day,
               sum(a.quantity) AS items
        FROM (SELECT order_id, sum(quantity) AS quantity
              FROM arrived
              GROUP BY order_id) AS a
        JOIN orders AS o ON o.id = a.order_id
        WHERE (o.status != 'CANCELLED' AND o.payment_status != 'REFUNDED') IS TRUE
        GROUP BY 1, 2) AS each_day;
  RETURN NULL;
END
$$;

CREATE TRIGGER order_items_tally_arrivals
AFTER INSERT ON order_items
REFERENCING NEW TABLE AS arrived
FOR EACH STATEMENT EXECUTE FUNCTION order_items_arrived();

CREATE FUNCTION stores_redraw_days()
RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM pg_advisory_xact_lock(hashtext('sales-days:' || NEW.id));
  PERFORM rebuild_sales_days(NEW.id);
  RETURN NULL;
END
$$;

CREATE TRIGGER stores_redraw_days
AFTER UPDATE OF timezone ON stores
FOR EACH ROW
WHEN (OLD.timezone IS DISTINCT FROM NEW.timezone)
EXECUTE FUNCTION stores_redraw_days();

-- Order numbers: per store, the day's prefix and the last number drawn under it. The row is
-- drawn from at the end of an order's creation, so concurrent creations queue only for their
-- commit, not for their whole transaction.
CREATE TABLE store_order_numbers (
  store_id uuid PRIMARY KEY,
  prefix text NOT NULL,
  last integer NOT NULL
);

-- Substring search by trigrams, where the database allows the extensions (both are trusted:
-- the owner of the database may create them). Without them a search reads the store's
-- catalogue; the server says so once at start.
DO $$
BEGIN
  CREATE EXTENSION IF NOT EXISTS pg_trgm;
  CREATE EXTENSION IF NOT EXISTS btree_gin;
  CREATE INDEX products_search ON products
    USING gin (store_id, name gin_trgm_ops, sku gin_trgm_ops, description gin_trgm_ops);
EXCEPTION WHEN insufficient_privilege OR undefined_file OR feature_not_supported THEN
  RAISE WARNING 'product search has no trigram index: %', SQLERRM;
END
$$;
