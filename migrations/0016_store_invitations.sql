-- Invitations to join a store: mailed as a link carrying a single-use token, of which only the
-- hash is kept. One pending invitation per address and store: a new one replaces it.
CREATE TABLE store_invitations (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  store_id uuid NOT NULL REFERENCES stores (id) ON DELETE CASCADE,
  email text NOT NULL,
  role text NOT NULL CHECK (role IN ('manager', 'cashier')),
  token_hash text NOT NULL UNIQUE,
  invited_by uuid REFERENCES users (id) ON DELETE SET NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  expires_at timestamptz NOT NULL,
  accepted_at timestamptz,
  revoked_at timestamptz
);

CREATE UNIQUE INDEX store_invitations_pending ON store_invitations (store_id, lower(email))
  WHERE accepted_at IS NULL AND revoked_at IS NULL;
CREATE INDEX store_invitations_store_created ON store_invitations (store_id, created_at DESC);
