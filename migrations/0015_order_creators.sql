-- Who recorded each order: a cashier reads only the orders they recorded in the store's day.
-- Orders recorded before this migration have no recorder (only owners and managers read them).
ALTER TABLE orders
  ADD COLUMN created_by uuid REFERENCES users (id) ON DELETE SET NULL;

CREATE INDEX orders_store_recorder ON orders (store_id, created_by, created_at DESC)
  WHERE created_by IS NOT NULL;
