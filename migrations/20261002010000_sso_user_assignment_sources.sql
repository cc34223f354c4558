-- Accounts created by SSO have no password, and role and team assignments
-- remember where they came from so that group sync only touches its own.
ALTER TABLE users
    ALTER COLUMN password_hash DROP NOT NULL;

ALTER TABLE users
    ADD COLUMN auth_source VARCHAR(20) NOT NULL DEFAULT 'local'
        CONSTRAINT users_auth_source_check
        CHECK (auth_source IN ('local', 'sso', 'system'));

-- Existing shadow users of system clients share the client's id.
UPDATE users
SET auth_source = 'system'
WHERE id IN (SELECT id FROM system_clients);

-- Every assignment made so far was made by hand; the default covers existing rows.
ALTER TABLE user_roles
    ADD COLUMN source VARCHAR(10) NOT NULL DEFAULT 'manual'
        CONSTRAINT user_roles_source_check
        CHECK (source IN ('manual', 'sso'));

ALTER TABLE user_teams
    ADD COLUMN source VARCHAR(10) NOT NULL DEFAULT 'manual'
        CONSTRAINT user_teams_source_check
        CHECK (source IN ('manual', 'sso'));
