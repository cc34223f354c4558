-- Store an administrator's disable apart from the identity provider's "active" value, so
-- that a SCIM push with active=true never re-enables a user an administrator disabled.
-- users.enabled stays the one flag authentication reads.

ALTER TABLE users ADD COLUMN disabled_by_admin BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE scim_users ADD COLUMN active BOOLEAN NOT NULL DEFAULT TRUE;

COMMENT ON COLUMN users.disabled_by_admin IS
    'Set when an administrator disables the user; cleared only when an administrator enables the user again.';
COMMENT ON COLUMN scim_users.active IS
    'The identity provider''s last "active" value; for a live SCIM user, users.enabled = active AND NOT users.disabled_by_admin.';

-- The provider's view of each SCIM user is what the user's state is now.
UPDATE scim_users AS s
SET active = u.enabled
FROM users AS u
WHERE u.id = s.user_id;

-- Disabled users outside SCIM can only have been disabled by an administrator. Shadow
-- users of system clients are left alone, and disabled SCIM users get no flag since the
-- data does not tell who disabled them.
UPDATE users AS u
SET disabled_by_admin = TRUE
WHERE NOT u.enabled
  AND u.auth_source <> 'system'
  AND NOT EXISTS (SELECT 1 FROM scim_users AS s WHERE s.user_id = u.id);

-- A user an administrator disabled is never enabled.
ALTER TABLE users ADD CONSTRAINT users_admin_disable_holds
    CHECK (NOT (enabled AND disabled_by_admin));
