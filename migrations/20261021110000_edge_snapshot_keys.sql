-- Ed25519 keys that sign exported flag snapshots. Edge nodes pin the public keys; the
-- private seed is stored sealed and never leaves the server.

CREATE TABLE edge_snapshot_keys (
    id UUID NOT NULL DEFAULT gen_random_uuid(),
    key_id TEXT NOT NULL,
    public_key TEXT NOT NULL,
    sealed_private_key TEXT NOT NULL,
    status TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    created_by UUID,
    retired_at TIMESTAMPTZ,
    CONSTRAINT edge_snapshot_keys_pkey PRIMARY KEY (id),
    CONSTRAINT edge_snapshot_keys_key_id_key UNIQUE (key_id),
    CONSTRAINT edge_snapshot_keys_status_check CHECK (status IN ('active', 'retired'))
);

-- At most one active signing key at any time.
CREATE UNIQUE INDEX edge_snapshot_keys_one_active ON edge_snapshot_keys ((true))
    WHERE status = 'active';
