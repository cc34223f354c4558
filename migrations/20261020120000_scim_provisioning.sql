-- SCIM 2.0 provisioning by an identity provider: bearer tokens of its SCIM client, the
-- SCIM view of the users it manages, the status shown to administrators, and how a first
-- SSO login is linked to a user that SCIM created.

ALTER TABLE sso_providers
    ADD COLUMN scim_link_claim TEXT NOT NULL DEFAULT 'email',
    ADD COLUMN scim_link_attribute VARCHAR(20) NOT NULL DEFAULT 'email'
        CONSTRAINT sso_providers_scim_link_attribute_check
        CHECK (scim_link_attribute IN ('email', 'externalId', 'userName'));

CREATE TABLE scim_tokens (
    id UUID NOT NULL,
    provider_id UUID NOT NULL,
    name VARCHAR(100) NOT NULL,
    token_hash TEXT NOT NULL,
    token_prefix VARCHAR(16) NOT NULL,
    created_by UUID,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    expires_at TIMESTAMPTZ,
    last_used_at TIMESTAMPTZ,
    revoked_at TIMESTAMPTZ,
    CONSTRAINT scim_tokens_pkey PRIMARY KEY (id),
    CONSTRAINT scim_tokens_token_hash_key UNIQUE (token_hash),
    CONSTRAINT scim_tokens_provider_id_fkey FOREIGN KEY (provider_id)
        REFERENCES sso_providers (id) ON DELETE CASCADE,
    CONSTRAINT scim_tokens_created_by_fkey FOREIGN KEY (created_by)
        REFERENCES users (id) ON DELETE SET NULL
);

CREATE INDEX idx_scim_tokens_provider_id ON scim_tokens (provider_id);

-- The SCIM resource id of a user is users.id; a user belongs to at most one provider's SCIM.
CREATE TABLE scim_users (
    user_id UUID NOT NULL,
    provider_id UUID NOT NULL,
    external_id TEXT,
    user_name TEXT NOT NULL,
    display_name TEXT,
    adopted BOOLEAN NOT NULL DEFAULT FALSE,
    deleted_at TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT scim_users_pkey PRIMARY KEY (user_id),
    CONSTRAINT scim_users_user_id_fkey FOREIGN KEY (user_id)
        REFERENCES users (id) ON DELETE CASCADE,
    CONSTRAINT scim_users_provider_id_fkey FOREIGN KEY (provider_id)
        REFERENCES sso_providers (id) ON DELETE CASCADE
);

-- Uniqueness binds live resources only, so a SCIM DELETE frees the name and external id.
CREATE UNIQUE INDEX uq_scim_users_external_id ON scim_users (provider_id, external_id)
    WHERE external_id IS NOT NULL AND deleted_at IS NULL;
CREATE UNIQUE INDEX uq_scim_users_user_name ON scim_users (provider_id, lower(user_name))
    WHERE deleted_at IS NULL;
CREATE INDEX idx_scim_users_provider_id ON scim_users (provider_id);

CREATE TABLE scim_provider_status (
    provider_id UUID NOT NULL,
    last_request_at TIMESTAMPTZ,
    last_error_at TIMESTAMPTZ,
    last_error TEXT,
    CONSTRAINT scim_provider_status_pkey PRIMARY KEY (provider_id),
    CONSTRAINT scim_provider_status_provider_id_fkey FOREIGN KEY (provider_id)
        REFERENCES sso_providers (id) ON DELETE CASCADE
);
