-- Held for the migration of a branch in progress alongside this one, which takes this number;
-- this file goes when the two branches are merged.
SELECT 1;
