-- Signing secrets of access tokens; exactly one is active at a time.

CREATE TABLE jwt_secrets (
    id         UUID        NOT NULL DEFAULT gen_random_uuid(),
    secret     TEXT        NOT NULL,
    is_active  BOOLEAN     NOT NULL DEFAULT TRUE,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_by UUID,
    expires_at TIMESTAMPTZ,
    CONSTRAINT jwt_secrets_pkey PRIMARY KEY (id),
    -- Deleting the administrator who rotated the secret must not take the active signing secret with it.
    CONSTRAINT jwt_secrets_created_by_fkey FOREIGN KEY (created_by) REFERENCES users (id) ON DELETE SET NULL
);

CREATE UNIQUE INDEX idx_jwt_secrets_active_unique ON jwt_secrets (is_active) WHERE is_active = TRUE;
CREATE INDEX idx_jwt_secrets_active ON jwt_secrets (is_active, created_at DESC);
