-- Links between flags and issues in an outside tracker (many to many).
CREATE TABLE feature_external_links (
    id           UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    feature_id   UUID NOT NULL
        CONSTRAINT feature_external_links_feature_id_fkey REFERENCES features(id) ON DELETE CASCADE,
    system       VARCHAR(20) NOT NULL
        CONSTRAINT feature_external_links_system_check CHECK (system IN ('jira')),
    -- Issue key such as "PROJ-123", stored upper case.
    external_key TEXT NOT NULL,
    url          TEXT,
    created_by   UUID
        CONSTRAINT feature_external_links_created_by_fkey REFERENCES users(id) ON DELETE SET NULL,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT feature_external_links_unique UNIQUE (feature_id, system, external_key)
);

-- Finds the flags linked to one issue.
CREATE INDEX idx_feature_external_links_key ON feature_external_links (system, external_key);
