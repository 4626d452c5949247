-- Invoices and credit notes as documents a merchant can hand over: stored once, numbered without
-- gaps per store, kind and calendar year, and never changed afterwards except an invoice being
-- marked credited by the credit note that corrects it.

-- The store's own time zone when it names one PostgreSQL knows, else the server's: the zone its
-- days and years are drawn in.
CREATE FUNCTION store_zone(store uuid) RETURNS text
LANGUAGE plpgsql STABLE AS $$
DECLARE
  zone text;
BEGIN
  SELECT nullif(timezone, '') INTO zone
  FROM stores
  WHERE id = store;
  IF zone IS NOT NULL THEN
    BEGIN
      PERFORM now() AT TIME ZONE zone;
      RETURN zone;
    EXCEPTION WHEN invalid_parameter_value THEN
      NULL;
    END;
  END IF;
  RETURN current_setting('TimeZone');
END
$$;

-- The next number of a series is drawn by updating its row inside the issuing transaction: the
-- row stays locked until that transaction ends, and a rollback gives the number back, so a series
-- never has a gap (a sequence would leave one).
CREATE TABLE invoice_counters (
  store_id uuid NOT NULL REFERENCES stores (id),
  kind varchar(20) NOT NULL CHECK (kind IN ('invoice', 'credit_note')),
  series_year integer NOT NULL,
  next_number bigint NOT NULL,
  PRIMARY KEY (store_id, kind, series_year)
);

CREATE TABLE invoices (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  store_id uuid NOT NULL REFERENCES stores (id),
  order_id uuid NOT NULL REFERENCES orders (id),
  kind varchar(20) NOT NULL CHECK (kind IN ('invoice', 'credit_note')),
  number varchar(30) NOT NULL,
  series_year integer NOT NULL,
  sequence bigint NOT NULL CHECK (sequence > 0),
  status varchar(20) NOT NULL CHECK (status IN ('issued', 'credited')),
  issued_at timestamptz NOT NULL,
  issue_date date NOT NULL,  -- the store's own date at issue
  currency varchar(3) NOT NULL,
  seller jsonb NOT NULL,
  buyer jsonb NOT NULL,
  lines jsonb NOT NULL,
  subtotal numeric(14,2) NOT NULL,
  tax numeric(14,2) NOT NULL,
  discount numeric(14,2) NOT NULL,
  total numeric(14,2) NOT NULL,
  corrects_id uuid REFERENCES invoices (id),
  corrects_number varchar(30),
  CHECK ((kind = 'credit_note') = (corrects_id IS NOT NULL)),
  CHECK (kind = 'invoice' OR status = 'issued'),
  UNIQUE (store_id, kind, series_year, sequence),
  UNIQUE (store_id, number)
);

-- One invoice per order, one credit note per invoice.
CREATE UNIQUE INDEX invoices_one_per_order ON invoices (order_id) WHERE kind = 'invoice';
CREATE UNIQUE INDEX invoices_one_credit_note ON invoices (corrects_id) WHERE kind = 'credit_note';
-- A store's documents, newest first.
CREATE INDEX invoices_store ON invoices (store_id, issued_at DESC, id DESC);

CREATE FUNCTION invoices_refuse_change() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'UPDATE' AND OLD.kind = 'invoice' AND OLD.status = 'issued'
     AND NEW.status = 'credited' AND to_jsonb(NEW) - 'status' = to_jsonb(OLD) - 'status' THEN
    RETURN NEW;
  END IF;
  RAISE EXCEPTION 'issued invoices are never changed: % refused', TG_OP
    USING ERRCODE = 'insufficient_privilege';
END
$$;

CREATE TRIGGER invoices_issued_stay
  BEFORE UPDATE OR DELETE ON invoices
  FOR EACH ROW EXECUTE FUNCTION invoices_refuse_change();
CREATE TRIGGER invoices_no_truncate
  BEFORE TRUNCATE ON invoices
  FOR EACH STATEMENT EXECUTE FUNCTION invoices_refuse_change();
