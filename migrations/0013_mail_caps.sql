-- Password-reset requests, one row each with its token's hash: a new request leaves a pending
-- token valid until its own expiry, and the rows of the last hour count the account's reset
-- messages. Tokens pending in users.reset_token move here.
CREATE TABLE password_resets (
  token_hash text PRIMARY KEY,
  user_id uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at timestamptz NOT NULL DEFAULT now(),
  expires_at timestamptz NOT NULL,
  used_at timestamptz
);
CREATE INDEX password_resets_user_created ON password_resets (user_id, created_at);
INSERT INTO password_resets (token_hash, user_id, expires_at)
SELECT reset_token, id, reset_token_expiry
FROM users
WHERE reset_token IS NOT NULL
  AND reset_token <> ''
  AND reset_token_expiry > now();

-- Documents mailed, counted by every instance alike: per store and per recipient address
-- (compared without case) over the last 24 hours.
CREATE TABLE invoice_sends (
  id bigserial PRIMARY KEY,
  store_id uuid NOT NULL REFERENCES stores(id) ON DELETE CASCADE,
  invoice_id uuid NOT NULL,
  recipient text NOT NULL,
  sent_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX invoice_sends_store_sent ON invoice_sends (store_id, sent_at);
CREATE INDEX invoice_sends_recipient_sent ON invoice_sends (lower(recipient), sent_at);
