-- SCIM groups of an identity provider and their members; a provider may hand role sync
-- over to SCIM group membership.

CREATE TABLE scim_groups (
    id UUID NOT NULL,
    provider_id UUID NOT NULL,
    -- Not unique: some identity providers allow duplicate group names.
    display_name TEXT NOT NULL,
    external_id TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT scim_groups_pkey PRIMARY KEY (id),
    CONSTRAINT scim_groups_provider_id_fkey FOREIGN KEY (provider_id)
        REFERENCES sso_providers (id) ON DELETE CASCADE
);

CREATE INDEX idx_scim_groups_provider_name ON scim_groups (provider_id, display_name);

CREATE TABLE scim_group_members (
    group_id UUID NOT NULL,
    user_id UUID NOT NULL,
    CONSTRAINT scim_group_members_pkey PRIMARY KEY (group_id, user_id),
    CONSTRAINT scim_group_members_group_id_fkey FOREIGN KEY (group_id)
        REFERENCES scim_groups (id) ON DELETE CASCADE,
    CONSTRAINT scim_group_members_user_id_fkey FOREIGN KEY (user_id)
        REFERENCES users (id) ON DELETE CASCADE
);

CREATE INDEX idx_scim_group_members_user_id ON scim_group_members (user_id);

ALTER TABLE sso_providers DROP CONSTRAINT sso_providers_role_sync_mode_check;
ALTER TABLE sso_providers ADD CONSTRAINT sso_providers_role_sync_mode_check
    CHECK (role_sync_mode IN ('authoritative', 'additive', 'off', 'scim'));
