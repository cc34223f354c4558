-- Server processes of a cluster find each other through this table.
-- Times are without time zone: they are only ever written with NOW() and compared with NOW() in the same SQL.

CREATE TABLE cluster_nodes (
    node_id        VARCHAR(255) NOT NULL,
    listen_addr    VARCHAR(255) NOT NULL,
    last_heartbeat TIMESTAMP    NOT NULL DEFAULT NOW(),
    created_at     TIMESTAMP    NOT NULL DEFAULT NOW(),
    CONSTRAINT cluster_nodes_pkey PRIMARY KEY (node_id)
);

-- Finding live peers and removing stale ones.
CREATE INDEX idx_cluster_nodes_heartbeat ON cluster_nodes (last_heartbeat);
