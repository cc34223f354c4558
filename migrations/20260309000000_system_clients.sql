-- Machine accounts of a team and their tokens. A system client acts through a shadow user
-- that shares its id; there is deliberately no foreign key between the two.
CREATE TABLE system_clients (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    team_id      UUID NOT NULL,
    name         VARCHAR(100) NOT NULL,
    description  TEXT,
    enabled      BOOLEAN NOT NULL DEFAULT TRUE,
    expires_at   TIMESTAMPTZ NOT NULL,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at   TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    last_used_at TIMESTAMPTZ,
    CONSTRAINT system_clients_team_id_fkey FOREIGN KEY (team_id) REFERENCES teams (id) ON DELETE CASCADE,
    CONSTRAINT system_clients_team_id_name_key UNIQUE (team_id, name)
);

CREATE INDEX idx_system_clients_team_id ON system_clients (team_id);
CREATE INDEX idx_system_clients_enabled ON system_clients (enabled);
CREATE INDEX idx_system_clients_expires_at ON system_clients (expires_at);

-- Only the SHA-256 of a token is kept; the token itself is shown once.
CREATE TABLE system_client_tokens (
    id               UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    system_client_id UUID NOT NULL,
    token_hash       VARCHAR(255) NOT NULL,
    expires_at       TIMESTAMPTZ NOT NULL,
    created_at       TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    revoked_at       TIMESTAMPTZ,
    is_revoked       BOOLEAN NOT NULL DEFAULT FALSE,
    CONSTRAINT system_client_tokens_system_client_id_fkey
        FOREIGN KEY (system_client_id) REFERENCES system_clients (id) ON DELETE CASCADE,
    CONSTRAINT system_client_tokens_token_hash_key UNIQUE (token_hash)
);

CREATE INDEX idx_system_client_tokens_hash ON system_client_tokens (token_hash);
CREATE INDEX idx_system_client_tokens_client_id ON system_client_tokens (system_client_id);
CREATE INDEX idx_system_client_tokens_expires_at ON system_client_tokens (expires_at);
CREATE INDEX idx_system_client_tokens_is_revoked ON system_client_tokens (is_revoked);
CREATE INDEX idx_system_client_tokens_cleanup ON system_client_tokens (expires_at, is_revoked);
