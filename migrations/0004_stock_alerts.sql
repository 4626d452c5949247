-- Low-stock alerts: one opens when a movement takes a product to or below its threshold and
-- closes when one takes it above again; a later fall opens a new one. The database keeps them
-- in step with the ledger, so no path that moves stock can forget them.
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

CREATE FUNCTION stock_alerts_follow_movement() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  limit_level bigint;
BEGIN
  SELECT coalesce(low_stock_threshold, 0) INTO limit_level
  FROM products
  WHERE id = NEW.product_id;
  IF NEW.balance_after <= limit_level THEN
    INSERT INTO stock_alerts (store_id, product_id, threshold, stock_at_open)
    VALUES (NEW.store_id, NEW.product_id, limit_level, NEW.balance_after)
    ON CONFLICT (product_id) WHERE closed_at IS NULL DO NOTHING;
  ELSE
    UPDATE stock_alerts
    SET closed_at = now()
    WHERE product_id = NEW.product_id
      AND closed_at IS NULL;
  END IF;
  RETURN NULL;
END
$$;

CREATE TRIGGER stock_movements_alerts
  AFTER INSERT ON stock_movements
  FOR EACH ROW EXECUTE FUNCTION stock_alerts_follow_movement();

-- Products already at or below their threshold start with an open alert, counted as told: a
-- new build does not mail every owner about every such product at once.
INSERT INTO stock_alerts (store_id, product_id, threshold, stock_at_open, notified_at)
SELECT store_id, id, coalesce(low_stock_threshold, 0), stock_quantity, now()
FROM products
WHERE is_active IS NOT FALSE
  AND stock_quantity <= coalesce(low_stock_threshold, 0);
