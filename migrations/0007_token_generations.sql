-- Tokens end with the account's standing. Every access and refresh token carries the account's
-- token generation at its issue; the token check and the refresh refuse a token of another
-- generation. A constant default adds the column without rewriting the table.
ALTER TABLE users ADD COLUMN token_generation integer NOT NULL DEFAULT 0;

-- A new password, a deactivation and a deletion each end every token issued before, in the
-- statement that makes the change, whatever makes it: the service or an operator's own SQL.
-- Reactivating or undeleting does not bring the old tokens back.
CREATE FUNCTION users_end_tokens() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  NEW.token_generation := OLD.token_generation + 1;
  RETURN NEW;
END
$$;

CREATE TRIGGER users_end_tokens
  BEFORE UPDATE OF password_hash, is_active, deleted_at ON users
  FOR EACH ROW
  WHEN (NEW.password_hash IS DISTINCT FROM OLD.password_hash
        OR (OLD.is_active IS TRUE AND NEW.is_active IS NOT TRUE)
        OR (OLD.deleted_at IS NULL AND NEW.deleted_at IS NOT NULL))
  EXECUTE FUNCTION users_end_tokens();
