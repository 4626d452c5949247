-- A login's family of tokens has a generation of its own. Every token issued in the family, the
-- access tokens included, carries the family and its generation at issue; the token check refuses
-- one of an older generation. A spent refresh token presented again moves its family's
-- generation on (moved_at), which ends at once every token the family issued; other families of
-- the account keep theirs.
CREATE TABLE token_families (
  id uuid PRIMARY KEY,
  user_id uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  generation integer NOT NULL DEFAULT 0,
  created_at timestamptz NOT NULL DEFAULT now(),
  moved_at timestamptz
);

-- The token check reads the families of an account moved on lately.
CREATE INDEX token_families_moved ON token_families (user_id, moved_at)
  WHERE moved_at IS NOT NULL;

-- The families already issued; one already revoked starts a generation on (tokens issued before
-- this migration carry no family, so it ends none of them).
INSERT INTO token_families (id, user_id, generation, created_at, moved_at)
SELECT family_id,
       user_id,
       CASE WHEN bool_or(revoked_at IS NOT NULL) THEN 1 ELSE 0 END,
       min(created_at),
       max(revoked_at)
FROM refresh_tokens
GROUP BY family_id, user_id;

ALTER TABLE refresh_tokens
  ADD CONSTRAINT refresh_tokens_family FOREIGN KEY (family_id)
  REFERENCES token_families (id) ON DELETE CASCADE;
