-- One row per refresh token issued, found by the SHA-256 of the token's id (jti): a stolen row
-- is no token. A login starts a family; each refresh spends its token and adds the next one to
-- the family. A spent token presented again means two holders: the whole family is revoked.
-- Rows are swept a day after they expire.
CREATE TABLE refresh_tokens (
  token_hash char(64) PRIMARY KEY,
  user_id uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  family_id uuid NOT NULL,
  expires_at timestamptz NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  spent_at timestamptz,
  revoked_at timestamptz
);

CREATE INDEX refresh_tokens_family ON refresh_tokens (family_id);
CREATE INDEX refresh_tokens_user ON refresh_tokens (user_id);
CREATE INDEX refresh_tokens_expires ON refresh_tokens (expires_at);
