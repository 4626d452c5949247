-- Low-stock alerts: one opens when a product's stock comes to or below its threshold (by a
-- movement, or by a new threshold) and closes when it rises above again; a later fall opens a
-- new one. The database keeps them in step with the products, so no path can forget them.
CREATE TABLE stock_alerts (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  store_id uuid NOT NULL,
  product_id uuid NOT NULL REFERENCES products (id),
  threshold bigint NOT NULL,
  stock_at_open bigint NOT NULL,
  opened_at timestamptz NOT NULL DEFAULT now(),
  closed_at timestamptz,
  -- When the owner was told (or the message was left out: no mail set up, or one was sent for
  -- the product within the hour); none while the mailer has not seen it.
  notified_at timestamptz,
  mailed boolean NOT NULL DEFAULT false
);

CREATE UNIQUE INDEX stock_alerts_one_open ON stock_alerts (product_id) WHERE closed_at IS NULL;
CREATE INDEX stock_alerts_store_open ON stock_alerts (store_id, id DESC) WHERE closed_at IS NULL;
CREATE INDEX stock_alerts_unnotified ON stock_alerts (id) WHERE notified_at IS NULL;
CREATE INDEX stock_alerts_mailed ON stock_alerts (product_id, notified_at) WHERE mailed;

-- Fires only when a product crosses its threshold (the WHEN clause costs no function call), so
-- the movements that leave a product on the same side, nearly all of them, pay nothing.
CREATE FUNCTION stock_alerts_follow_stock() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.stock_quantity <= coalesce(NEW.low_stock_threshold, 0) THEN
    INSERT INTO stock_alerts (store_id, product_id, threshold, stock_at_open)
    VALUES (NEW.store_id, NEW.id, coalesce(NEW.low_stock_threshold, 0), NEW.stock_quantity)
    ON CONFLICT (product_id) WHERE closed_at IS NULL DO NOTHING;
  ELSE
    UPDATE stock_alerts
    SET closed_at = now()
    WHERE product_id = NEW.id
      AND closed_at IS NULL;
  END IF;
  RETURN NULL;
END
$$;

CREATE TRIGGER products_stock_alerts_created
  AFTER INSERT ON products
  FOR EACH ROW
  WHEN (NEW.stock_quantity <= coalesce(NEW.low_stock_threshold, 0))
  EXECUTE FUNCTION stock_alerts_follow_stock();
CREATE TRIGGER products_stock_alerts_crossed
  AFTER UPDATE OF stock_quantity, low_stock_threshold ON products
  FOR EACH ROW
  WHEN ((OLD.stock_quantity <= coalesce(OLD.low_stock_threshold, 0))
        IS DISTINCT FROM (NEW.stock_quantity <= coalesce(NEW.low_stock_threshold, 0)))
  EXECUTE FUNCTION stock_alerts_follow_stock();

-- Products already at or below their threshold start with an open alert, counted as told: a
-- new build does not mail every owner about every such product at once.
INSERT INTO stock_alerts (store_id, product_id, threshold, stock_at_open, notified_at)
SELECT store_id, id, coalesce(low_stock_threshold, 0), stock_quantity, now()
FROM products
WHERE is_active IS NOT FALSE
  AND stock_quantity <= coalesce(low_stock_threshold, 0);
