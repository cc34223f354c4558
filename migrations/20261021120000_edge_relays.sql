-- Relays registered by an administrator. No foreign keys: a registration outlives the
-- client it was made for, and the activity log resolves relay entries through team_id.

CREATE TABLE edge_relays (
    node_key TEXT NOT NULL,
    client_id UUID NOT NULL,
    node_id TEXT NOT NULL,
    team_id UUID NOT NULL,
    registered_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    registered_by UUID,
    CONSTRAINT edge_relays_pkey PRIMARY KEY (node_key)
);
