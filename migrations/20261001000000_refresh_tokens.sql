-- Rotating refresh tokens of user sessions; only the SHA-256 of a token is stored.
CREATE TABLE refresh_tokens (
    id          UUID PRIMARY KEY,
    user_id     UUID NOT NULL
        CONSTRAINT refresh_tokens_user_id_fkey REFERENCES users(id) ON DELETE CASCADE,
    -- Shared by every token descending from one login, so that reuse of a
    -- rotated token can revoke the whole family at once.
    family_id   UUID NOT NULL,
    token_hash  TEXT NOT NULL
        CONSTRAINT refresh_tokens_token_hash_key UNIQUE,
    expires_at  TIMESTAMPTZ NOT NULL,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    revoked_at  TIMESTAMPTZ,
    -- No foreign key: the successor may be purged before its predecessor.
    replaced_by UUID
);

CREATE INDEX idx_refresh_tokens_user_id ON refresh_tokens (user_id);
CREATE INDEX idx_refresh_tokens_family_id ON refresh_tokens (family_id);

COMMENT ON COLUMN refresh_tokens.family_id IS 'Shared by every token issued from one login; reuse of a rotated token revokes the family';
COMMENT ON COLUMN refresh_tokens.replaced_by IS 'Id of the token that replaced this one at rotation';
