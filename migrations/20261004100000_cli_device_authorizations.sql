-- Device-code logins of the command-line tool. Only the digest of the device
-- code is stored; the short user code is approved in the web UI.
CREATE TABLE cli_device_authorizations (
    id               UUID PRIMARY KEY,
    device_code_hash TEXT NOT NULL
        CONSTRAINT cli_device_authorizations_device_code_hash_key UNIQUE,
    user_code        TEXT NOT NULL
        CONSTRAINT cli_device_authorizations_user_code_key UNIQUE,
    status           TEXT NOT NULL DEFAULT 'pending'
        CONSTRAINT cli_device_authorizations_status_check
        CHECK (status IN ('pending', 'approved', 'denied', 'consumed')),
    -- The user who approved or denied; NULL while pending.
    user_id          UUID
        CONSTRAINT cli_device_authorizations_user_id_fkey REFERENCES users(id) ON DELETE CASCADE,
    interval_secs    INTEGER NOT NULL,
    last_polled_at   TIMESTAMPTZ,
    expires_at       TIMESTAMPTZ NOT NULL,
    created_at       TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- Serves the purge of expired logins.
CREATE INDEX idx_cli_device_authorizations_expires_at ON cli_device_authorizations (expires_at);
