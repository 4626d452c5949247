-- The people of a store and their role in it. A store's owner (stores.user_id) is its first
-- member; managers and cashiers join later. The token check reads a user's memberships with
-- their token generation, so a removed member's tokens for that store stop with the row.
CREATE TABLE store_members (
  store_id uuid NOT NULL REFERENCES stores (id) ON DELETE CASCADE,
  user_id uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  role text NOT NULL CHECK (role IN ('owner', 'manager', 'cashier')),
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (store_id, user_id)
);

CREATE INDEX store_members_user ON store_members (user_id, created_at);

-- However a store is made (the service, a bulk load, an operator), its owner is its member.
CREATE FUNCTION stores_owner_joins() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO store_members (store_id, user_id, role, created_at)
  SELECT id, user_id, 'owner', coalesce(created_at, now())
  FROM new_stores
  WHERE user_id IS NOT NULL
  ON CONFLICT (store_id, user_id) DO NOTHING;
  RETURN NULL;
END
$$;

CREATE TRIGGER stores_owner_joins
  AFTER INSERT ON stores
  REFERENCING NEW TABLE AS new_stores
  FOR EACH STATEMENT
  EXECUTE FUNCTION stores_owner_joins();

INSERT INTO store_members (store_id, user_id, role, created_at)
SELECT id, user_id, 'owner', coalesce(created_at, now())
FROM stores
WHERE user_id IS NOT NULL
ON CONFLICT (store_id, user_id) DO NOTHING;

-- A deleted (deactivated) product keeps no open low-stock alert: nothing could close it, since
-- a deleted product takes no stock change.
CREATE FUNCTION stock_alerts_leave_with_product() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  UPDATE stock_alerts
  SET closed_at = now()
  WHERE product_id = NEW.id
    AND closed_at IS NULL;
  RETURN NULL;
END
$$;

CREATE TRIGGER products_stock_alerts_deleted
  AFTER UPDATE OF is_active ON products
  FOR EACH ROW
  WHEN (OLD.is_active IS TRUE AND NEW.is_active IS NOT TRUE)
  EXECUTE FUNCTION stock_alerts_leave_with_product();

UPDATE stock_alerts AS a
SET closed_at = now()
FROM products AS p
WHERE p.id = a.product_id
  AND a.closed_at IS NULL
  AND p.is_active IS NOT TRUE;
