-- SAML 2.0 identity providers next to OIDC: the protocol of a provider, its SAML settings
-- and signing certificates, the assertion replay cache and the verified logins waiting
-- for the browser to continue.

ALTER TABLE sso_providers
    ADD COLUMN protocol VARCHAR(10) NOT NULL DEFAULT 'oidc'
        CONSTRAINT sso_providers_protocol_check CHECK (protocol IN ('oidc', 'saml'));

CREATE TABLE sso_saml_settings (
    provider_id UUID NOT NULL,
    idp_sso_url TEXT NOT NULL,
    idp_metadata_url TEXT,
    subject_source VARCHAR(255) NOT NULL DEFAULT 'name_id',
    email_attribute TEXT,
    first_name_attribute TEXT,
    last_name_attribute TEXT,
    assume_email_verified BOOLEAN NOT NULL DEFAULT TRUE,
    clock_skew_seconds INTEGER NOT NULL DEFAULT 60,
    CONSTRAINT sso_saml_settings_pkey PRIMARY KEY (provider_id),
    CONSTRAINT sso_saml_settings_provider_id_fkey FOREIGN KEY (provider_id)
        REFERENCES sso_providers (id) ON DELETE CASCADE,
    CONSTRAINT sso_saml_settings_clock_skew_seconds_check
        CHECK (clock_skew_seconds BETWEEN 0 AND 300)
);

-- Any listed certificate verifies, so an identity provider can roll its key over.
CREATE TABLE sso_saml_certificates (
    id UUID NOT NULL,
    provider_id UUID NOT NULL,
    certificate_pem TEXT NOT NULL,
    fingerprint_sha256 TEXT NOT NULL,
    not_after TIMESTAMPTZ NOT NULL,
    source VARCHAR(10) NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT sso_saml_certificates_pkey PRIMARY KEY (id),
    CONSTRAINT sso_saml_certificates_provider_id_fkey FOREIGN KEY (provider_id)
        REFERENCES sso_providers (id) ON DELETE CASCADE,
    CONSTRAINT sso_saml_certificates_provider_id_fingerprint_sha256_key
        UNIQUE (provider_id, fingerprint_sha256),
    CONSTRAINT sso_saml_certificates_source_check CHECK (source IN ('metadata', 'manual'))
);

-- An assertion id is accepted once until it expires; an insert that adds no row is a replay.
CREATE TABLE sso_saml_assertion_ids (
    provider_id UUID NOT NULL,
    assertion_id TEXT NOT NULL,
    expires_at TIMESTAMPTZ NOT NULL,
    CONSTRAINT sso_saml_assertion_ids_pkey PRIMARY KEY (provider_id, assertion_id),
    CONSTRAINT sso_saml_assertion_ids_provider_id_fkey FOREIGN KEY (provider_id)
        REFERENCES sso_providers (id) ON DELETE CASCADE
);

CREATE INDEX idx_sso_saml_assertion_ids_expires_at ON sso_saml_assertion_ids (expires_at);

-- Only a digest of the one-time continue value is stored.
CREATE TABLE sso_saml_pending_logins (
    continue_hash TEXT NOT NULL,
    provider_id UUID NOT NULL,
    state_cookie_digest TEXT NOT NULL,
    outcome JSONB NOT NULL,
    redirect_path TEXT,
    cli_redirect_uri TEXT,
    cli_code_challenge TEXT,
    expires_at TIMESTAMPTZ NOT NULL,
    CONSTRAINT sso_saml_pending_logins_pkey PRIMARY KEY (continue_hash),
    CONSTRAINT sso_saml_pending_logins_provider_id_fkey FOREIGN KEY (provider_id)
        REFERENCES sso_providers (id) ON DELETE CASCADE
);

CREATE INDEX idx_sso_saml_pending_logins_expires_at ON sso_saml_pending_logins (expires_at);

ALTER TABLE sso_login_states ADD COLUMN saml_request_id TEXT;
