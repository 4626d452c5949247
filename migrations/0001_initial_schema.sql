-- The schema as the service shipped it before numbered migrations: six tables, their foreign
-- keys and indexes. A database made by an earlier build is brought to exactly this shape at its
-- first start under migrations and recorded as version 1 without running this file.

CREATE TABLE users (
  id uuid DEFAULT gen_random_uuid(),
  email text NOT NULL,
  password_hash text NOT NULL,
  first_name varchar(100),
  last_name varchar(100),
  phone varchar(20),
  avatar varchar(500),
  is_active boolean DEFAULT true,
  email_verified boolean DEFAULT false,
  created_at timestamptz,
  updated_at timestamptz,
  deleted_at timestamptz,
  role varchar(20) DEFAULT 'customer',
  is_email_verified boolean DEFAULT false,
  verification_token varchar(100),
  reset_token varchar(100),
  reset_token_expiry timestamptz,
  PRIMARY KEY (id)
);

CREATE UNIQUE INDEX idx_users_email ON users (email);
CREATE INDEX idx_users_deleted_at ON users (deleted_at);

CREATE TABLE stores (
  id uuid DEFAULT gen_random_uuid(),
  user_id uuid NOT NULL,
  name varchar(255) NOT NULL,
  slug varchar(255),
  description text,
  logo varchar(500),
  currency varchar(3) DEFAULT 'USD',
  timezone varchar(50) DEFAULT 'UTC',
  contact_email varchar(255),
  contact_phone varchar(20),
  address text,
  tax_rate decimal(5,2) DEFAULT 0,
  is_setup_complete boolean DEFAULT false,
  created_at timestamptz,
  updated_at timestamptz,
  business_info jsonb,
  seo jsonb,
  branding jsonb,
  payment_providers varchar[],
  is_active boolean DEFAULT true,
  PRIMARY KEY (id),
  CONSTRAINT fk_users_store FOREIGN KEY (user_id) REFERENCES users (id)
);

CREATE INDEX idx_stores_user_id ON stores (user_id);
CREATE UNIQUE INDEX idx_stores_slug ON stores (slug);

CREATE TABLE products (
  id uuid DEFAULT gen_random_uuid(),
  store_id uuid NOT NULL,
  name varchar(255) NOT NULL,
  sku varchar(100),
  description text,
  price decimal(12,2) NOT NULL,
  cost_price decimal(12,2) DEFAULT 0,
  stock_quantity bigint DEFAULT 0,
  low_stock_threshold bigint DEFAULT 10,
  category varchar(100),
  image_url varchar(500),
  weight decimal(10,3) DEFAULT 0,
  unit varchar(20) DEFAULT 'piece',
  is_active boolean DEFAULT true,
  allow_backorder boolean DEFAULT false,
  created_at timestamptz,
  updated_at timestamptz,
  slug varchar(255),
  compare_at_price decimal(12,2) DEFAULT 0,
  sub_category varchar(100),
  tags varchar[],
  images text[],
  dimensions varchar(100),
  status varchar(20) DEFAULT 'active',
  has_variants boolean DEFAULT false,
  seo jsonb,
  PRIMARY KEY (id)
);

CREATE INDEX idx_products_store_id ON products (store_id);
CREATE INDEX idx_products_sku ON products (sku);
-- a store's catalogue pages, newest first
CREATE INDEX idx_products_store_created ON products (store_id, created_at);
CREATE INDEX idx_products_category ON products (category);
CREATE INDEX idx_products_slug ON products (slug);

CREATE TABLE orders (
  id uuid DEFAULT gen_random_uuid(),
  store_id uuid NOT NULL,
  order_number varchar(50),
  customer_name varchar(255) NOT NULL,
  customer_email varchar(255),
  customer_phone varchar(20),
  customer_address text,
  subtotal decimal(12,2) NOT NULL,
  tax_amount decimal(12,2) DEFAULT 0,
  discount_amount decimal(12,2) DEFAULT 0,
  total_amount decimal(12,2) NOT NULL,
  status varchar(20) DEFAULT 'PENDING',
  payment_status varchar(20) DEFAULT 'UNPAID',
  notes text,
  source varchar(50) DEFAULT 'manual',
  created_at timestamptz,
  updated_at timestamptz,
  paid_at timestamptz,
  shipped_at timestamptz,
  delivered_at timestamptz,
  customer_id uuid,
  shipping_amount decimal(12,2) DEFAULT 0,
  payment_method varchar(50),
  payment_ref varchar(100),
  customer_notes text,
  invoice_id uuid,
  shipping_info jsonb,
  metadata jsonb,
  confirmed_at timestamptz,
  completed_at timestamptz,
  cancelled_at timestamptz,
  -- When the order's reserved stock was given back (cancellation or refund): at most once.
  stock_released_at timestamptz,
  PRIMARY KEY (id)
);

CREATE INDEX idx_orders_store_id ON orders (store_id);
CREATE INDEX idx_orders_order_number ON orders (order_number);
-- Order numbers restart every day in every store: unique per store, not across stores.
CREATE UNIQUE INDEX idx_orders_store_order_number ON orders (store_id, order_number);
-- The day's numbers of a store are counted by prefix (LIKE 'ORD-20261215%'): this index serves
-- that in any database collation.
CREATE INDEX idx_orders_store_order_prefix ON orders (store_id, order_number varchar_pattern_ops);
-- a store's order pages and its dashboard's time windows
CREATE INDEX idx_orders_store_created ON orders (store_id, created_at);
CREATE INDEX idx_orders_status ON orders (status);
CREATE INDEX idx_orders_payment_status ON orders (payment_status);
CREATE INDEX idx_orders_created_at ON orders (created_at);
CREATE INDEX idx_orders_paid_at ON orders (paid_at);
CREATE INDEX idx_orders_shipped_at ON orders (shipped_at);
CREATE INDEX idx_orders_delivered_at ON orders (delivered_at);
CREATE INDEX idx_orders_customer_id ON orders (customer_id);
CREATE INDEX idx_orders_invoice_id ON orders (invoice_id);

CREATE TABLE order_items (
  id uuid DEFAULT gen_random_uuid(),
  order_id uuid NOT NULL,
  product_id uuid NOT NULL,
  quantity bigint NOT NULL,
  unit_price decimal(12,2) NOT NULL,
  total_price decimal(12,2) NOT NULL,
  cost_price decimal(12,2) DEFAULT 0,
  discount decimal(12,2) DEFAULT 0,
  created_at timestamptz,
  updated_at timestamptz,
  variant_id uuid,
  tax decimal(12,2) DEFAULT 0,
  product_name varchar(255),
  product_sku varchar(100),
  variant_name varchar(255),
  PRIMARY KEY (id),
  CONSTRAINT fk_orders_order_items FOREIGN KEY (order_id) REFERENCES orders (id),
  CONSTRAINT fk_products_order_items FOREIGN KEY (product_id) REFERENCES products (id)
);

CREATE INDEX idx_order_items_order_id ON order_items (order_id);
CREATE INDEX idx_order_items_product_id ON order_items (product_id);
CREATE INDEX idx_order_items_variant_id ON order_items (variant_id);

CREATE TABLE settings (
  id uuid DEFAULT gen_random_uuid(),
  user_id uuid NOT NULL,
  key varchar(255) NOT NULL,
  value text,
  created_at timestamptz,
  updated_at timestamptz,
  PRIMARY KEY (id)
);

CREATE UNIQUE INDEX idx_user_key ON settings (user_id, key);
