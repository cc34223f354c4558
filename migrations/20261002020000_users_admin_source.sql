-- Records how administrator rights were granted, so that SSO group sync revokes
-- only what it granted itself.
ALTER TABLE users
    ADD COLUMN admin_source VARCHAR(10)
        CONSTRAINT users_admin_source_check
        CHECK (admin_source IN ('manual', 'sso'));

-- Administrators that exist now were made by hand (users API, bootstrap or seed).
UPDATE users
SET admin_source = 'manual'
WHERE is_admin;
