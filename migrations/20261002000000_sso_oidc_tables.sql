-- Single sign-on through OpenID Connect: providers, linked identities, group
-- mappings, logins in flight, one-time codes and the global SSO switch.

CREATE TABLE sso_providers (
    id                    UUID PRIMARY KEY,
    slug                  VARCHAR(50) NOT NULL
        CONSTRAINT sso_providers_slug_key UNIQUE,
    display_name          VARCHAR(100) NOT NULL,
    issuer_url            TEXT NOT NULL,
    client_id             TEXT NOT NULL,
    -- Sealed; NULL for public clients or when the secret comes from the environment.
    client_secret_enc     TEXT,
    scopes                TEXT[] NOT NULL DEFAULT '{openid,email,profile}',
    groups_claim          TEXT NOT NULL DEFAULT 'groups',
    allowed_email_domains TEXT[] NOT NULL DEFAULT '{}',
    jit_provisioning      BOOLEAN NOT NULL DEFAULT TRUE,
    allow_email_linking   BOOLEAN NOT NULL DEFAULT FALSE,
    role_sync_mode        VARCHAR(20) NOT NULL DEFAULT 'authoritative'
        CONSTRAINT sso_providers_role_sync_mode_check
        CHECK (role_sync_mode IN ('authoritative', 'additive', 'off')),
    enabled               BOOLEAN NOT NULL DEFAULT FALSE,
    created_at            TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at            TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE user_identities (
    id          UUID PRIMARY KEY,
    user_id     UUID NOT NULL
        CONSTRAINT user_identities_user_id_fkey REFERENCES users(id) ON DELETE CASCADE,
    provider_id UUID NOT NULL
        CONSTRAINT user_identities_provider_id_fkey REFERENCES sso_providers(id) ON DELETE CASCADE,
    subject     TEXT NOT NULL,
    email       TEXT,
    last_login  TIMESTAMPTZ,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT user_identities_provider_id_subject_key UNIQUE (provider_id, subject)
);

CREATE INDEX idx_user_identities_user_id ON user_identities (user_id);

-- target_id names a role or a team without a foreign key: deleting a role or
-- a team removes its mappings explicitly.
CREATE TABLE sso_group_mappings (
    id          UUID PRIMARY KEY,
    provider_id UUID NOT NULL
        CONSTRAINT sso_group_mappings_provider_id_fkey REFERENCES sso_providers(id) ON DELETE CASCADE,
    group_value TEXT NOT NULL,
    target_type VARCHAR(10) NOT NULL
        CONSTRAINT sso_group_mappings_target_type_check
        CHECK (target_type IN ('role', 'team', 'admin')),
    target_id   UUID,
    CONSTRAINT sso_group_mappings_check
        CHECK ((target_type = 'admin') = (target_id IS NULL)),
    CONSTRAINT sso_group_mappings_provider_id_group_value_target_type_targ_key
        UNIQUE (provider_id, group_value, target_type, target_id)
);

-- The four-column constraint treats NULL target ids as distinct, so it alone
-- would let one group be mapped to "admin" twice.
CREATE UNIQUE INDEX uq_sso_group_mappings_admin
    ON sso_group_mappings (provider_id, group_value, target_type)
    WHERE target_id IS NULL;

CREATE INDEX idx_sso_group_mappings_provider_id ON sso_group_mappings (provider_id);

-- Single-use authorization requests; the state itself is never stored, only
-- its digest. Nonce and verifier stay in clear because the callback needs them.
CREATE TABLE sso_login_states (
    id            UUID PRIMARY KEY,
    state_hash    TEXT NOT NULL
        CONSTRAINT sso_login_states_state_hash_key UNIQUE,
    provider_id   UUID NOT NULL
        CONSTRAINT sso_login_states_provider_id_fkey REFERENCES sso_providers(id) ON DELETE CASCADE,
    nonce         TEXT NOT NULL,
    pkce_verifier TEXT NOT NULL,
    redirect_path TEXT,
    expires_at    TIMESTAMPTZ NOT NULL,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX idx_sso_login_states_expires_at ON sso_login_states (expires_at);

-- One-time codes handed out after a successful login; tokens are issued at
-- exchange and never stored here.
CREATE TABLE sso_login_codes (
    id          UUID PRIMARY KEY,
    code_hash   TEXT NOT NULL
        CONSTRAINT sso_login_codes_code_hash_key UNIQUE,
    user_id     UUID NOT NULL
        CONSTRAINT sso_login_codes_user_id_fkey REFERENCES users(id) ON DELETE CASCADE,
    provider_id UUID NOT NULL
        CONSTRAINT sso_login_codes_provider_id_fkey REFERENCES sso_providers(id) ON DELETE CASCADE,
    expires_at  TIMESTAMPTZ NOT NULL,
    used_at     TIMESTAMPTZ,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX idx_sso_login_codes_expires_at ON sso_login_codes (expires_at);

-- One row only: the key can only be TRUE.
CREATE TABLE sso_settings (
    id          BOOLEAN PRIMARY KEY DEFAULT TRUE
        CONSTRAINT sso_settings_id_check CHECK (id),
    enforce_sso BOOLEAN NOT NULL DEFAULT FALSE
);

INSERT INTO sso_settings (id, enforce_sso) VALUES (TRUE, FALSE)
ON CONFLICT (id) DO NOTHING;
