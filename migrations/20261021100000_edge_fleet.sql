-- What edge nodes and relays report about themselves: their role in the fleet, the relay
-- a node sits behind, and the status sent in each heartbeat.

ALTER TABLE edge_nodes
    ADD COLUMN role TEXT NOT NULL DEFAULT 'edge'
        CONSTRAINT edge_nodes_role_check CHECK (role IN ('edge', 'relay')),
    ADD COLUMN via_node_key TEXT,
    ADD COLUMN serves_http BOOLEAN NOT NULL DEFAULT true,
    ADD COLUMN last_synced_at TIMESTAMPTZ,
    ADD COLUMN config_source TEXT,
    ADD COLUMN edge_version TEXT;

-- Finds the children of a relay.
CREATE INDEX edge_nodes_via_node_key_idx ON edge_nodes (via_node_key);
