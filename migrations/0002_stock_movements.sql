-- The stock ledger: one row per change of a product's stock, written in the transaction that
-- makes the change. Rows are never changed or removed, so a product's stock is always the sum
-- of its movements and the history explains every level it has had.
CREATE TABLE stock_movements (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  store_id uuid NOT NULL,
  product_id uuid NOT NULL REFERENCES products (id),
  change bigint NOT NULL,
  balance_after bigint NOT NULL,
  reason varchar(20) NOT NULL CHECK (reason IN ('initial', 'sale', 'release', 'adjustment',
                                                'count', 'return', 'correction')),
  order_id uuid,
  user_id uuid,
  note varchar(2000),
  created_at timestamptz NOT NULL DEFAULT now()
);

-- Newest first per store and per product; the id is the paging cursor.
CREATE INDEX stock_movements_store ON stock_movements (store_id, id DESC);
CREATE INDEX stock_movements_product ON stock_movements (product_id, id DESC);
CREATE INDEX stock_movements_order ON stock_movements (order_id) WHERE order_id IS NOT NULL;

CREATE FUNCTION stock_movements_refuse_change() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  RAISE EXCEPTION 'stock_movements is append-only: % refused', TG_OP
    USING ERRCODE = 'insufficient_privilege';
END
$$;

CREATE TRIGGER stock_movements_append_only
  BEFORE UPDATE OR DELETE ON stock_movements
  FOR EACH ROW EXECUTE FUNCTION stock_movements_refuse_change();
CREATE TRIGGER stock_movements_no_truncate
  BEFORE TRUNCATE ON stock_movements
  FOR EACH STATEMENT EXECUTE FUNCTION stock_movements_refuse_change();

-- Every product starts its history at the level it has now.
INSERT INTO stock_movements (store_id, product_id, change, balance_after, reason, created_at)
SELECT store_id, id, coalesce(stock_quantity, 0), coalesce(stock_quantity, 0), 'initial',
       coalesce(created_at, now())
FROM products
ORDER BY created_at, id;

-- The sum of a product's movements is its stock, so the stock has a value from the start.
UPDATE products
SET stock_quantity = 0
WHERE stock_quantity IS NULL;
ALTER TABLE products
  ALTER COLUMN stock_quantity SET NOT NULL;
