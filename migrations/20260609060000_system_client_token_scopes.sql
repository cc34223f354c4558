-- Tokens of system clients get a name and scopes. Tokens issued before scopes existed could do
-- everything, so the default grants all four and existing tokens keep working.
ALTER TABLE system_client_tokens
    ADD COLUMN name VARCHAR(100) NOT NULL DEFAULT 'default',
    ADD COLUMN scopes TEXT[] NOT NULL DEFAULT ARRAY['evaluate', 'metrics:write', 'admin:read', 'flag:write']::TEXT[],
    ADD COLUMN last_used_at TIMESTAMPTZ;

CREATE INDEX idx_system_client_tokens_scopes ON system_client_tokens USING GIN (scopes);
CREATE INDEX idx_system_client_tokens_last_used_at ON system_client_tokens (last_used_at);
