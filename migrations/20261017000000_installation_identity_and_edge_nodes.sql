-- The one identity of this installation, named by audit exports as their source,
-- and the edge nodes seen on the update stream.

CREATE TABLE installation (
    id         UUID PRIMARY KEY,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- Drawn once here and never changed, so the id stays the same across restarts.
INSERT INTO installation (id) VALUES (gen_random_uuid());

-- client_id has no foreign key: deleting a client removes its rows itself.
CREATE TABLE edge_nodes (
    -- The client id and the node id joined by ":".
    node_key      TEXT PRIMARY KEY,
    client_id     UUID NOT NULL,
    node_id       TEXT,
    first_seen_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    last_seen_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    last_addr     TEXT
);

-- Serves the time window of the fleet view.
CREATE INDEX idx_edge_nodes_last_seen_at ON edge_nodes (last_seen_at);
