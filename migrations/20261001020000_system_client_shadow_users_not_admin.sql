-- A system client's shadow user acts for a machine account and must never hold
-- administrator rights.
UPDATE users
SET is_admin = FALSE
WHERE is_admin
  AND id IN (SELECT id FROM system_clients);
