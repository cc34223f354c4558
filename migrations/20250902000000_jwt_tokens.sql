-- Issued access tokens, kept by hash so that they can be revoked.

CREATE TABLE jwt_tokens (
    id         UUID         NOT NULL DEFAULT gen_random_uuid(),
    user_id    UUID         NOT NULL,
    token_hash VARCHAR(255) NOT NULL,
    expires_at TIMESTAMPTZ  NOT NULL,
    created_at TIMESTAMPTZ  NOT NULL DEFAULT CURRENT_TIMESTAMP,
    revoked_at TIMESTAMPTZ  DEFAULT NULL,
    is_revoked BOOLEAN      NOT NULL DEFAULT FALSE,
    CONSTRAINT jwt_tokens_pkey PRIMARY KEY (id),
    CONSTRAINT jwt_tokens_token_hash_key UNIQUE (token_hash),
    CONSTRAINT jwt_tokens_user_id_fkey FOREIGN KEY (user_id) REFERENCES users (id) ON DELETE CASCADE
);

CREATE INDEX idx_jwt_tokens_token_hash ON jwt_tokens (token_hash);
CREATE INDEX idx_jwt_tokens_user_id ON jwt_tokens (user_id);
CREATE INDEX idx_jwt_tokens_expires_at ON jwt_tokens (expires_at);
CREATE INDEX idx_jwt_tokens_is_revoked ON jwt_tokens (is_revoked);
-- Serves the periodic removal of expired and revoked tokens.
CREATE INDEX idx_jwt_tokens_cleanup ON jwt_tokens (expires_at, is_revoked);
