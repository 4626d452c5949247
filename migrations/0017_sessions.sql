-- A login's family of tokens is a session its account can see and end. The family keeps the
-- store its tokens act for (a refresh keeps it; a store deleted leaves none), when a refresh last
-- spent one of its tokens, the client's address and user agent at the last login or refresh,
-- and the account's token generation it was started at: a family of an older generation is
-- over (a new password ended its tokens) though its last refresh token still stands unspent.
-- Constant defaults add the columns without rewriting the table.
ALTER TABLE token_families
  ADD COLUMN store_id uuid REFERENCES stores (id) ON DELETE SET NULL,
  ADD COLUMN account_generation integer NOT NULL DEFAULT 0,
  ADD COLUMN last_used_at timestamptz NOT NULL DEFAULT now(),
  ADD COLUMN client_address text NOT NULL DEFAULT '',
  ADD COLUMN user_agent text NOT NULL DEFAULT '';

-- The families already issued: last used when their latest token was spent, of the account's
-- generation now (which of them a new password ended cannot be told any more), acting for no
-- store recorded (their next refresh chooses as a login that names none).
UPDATE token_families AS f
SET account_generation = u.token_generation,
    last_used_at = coalesce((SELECT max(r.spent_at)
                             FROM refresh_tokens AS r
                             WHERE r.family_id = f.id), f.created_at)
FROM users AS u
WHERE u.id = f.user_id;

-- An account's sessions.
CREATE INDEX token_families_user ON token_families (user_id);
