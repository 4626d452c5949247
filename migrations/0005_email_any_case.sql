-- An address is one account whatever its letter case: look-ups compare lower-cased, and a
-- sign-up whose address differs from a stored one only by case is refused. Stored addresses keep
-- their case. The index is unique, so two sign-ups racing with two cases cannot both land; a
-- database that already holds such a pair keeps both accounts (each still logs in by its own
-- spelling first) and gets a plain index.
DO $$
BEGIN
  IF EXISTS (
    SELECT 1
    FROM users
    GROUP BY lower(email)
    HAVING count(*) > 1
  ) THEN
    CREATE INDEX idx_users_email_lower ON users (lower(email));
  ELSE
    CREATE UNIQUE INDEX idx_users_email_lower ON users (lower(email));
  END IF;
END $$;
