-- Version history of a flag: a full JSON image after every change, numbered per flag.
CREATE TABLE feature_versions (
    id             UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    feature_id     UUID NOT NULL,
    version_number INTEGER NOT NULL,
    snapshot       JSONB NOT NULL,
    change_summary JSONB NOT NULL DEFAULT '[]',
    actor_id       UUID,
    actor_name     TEXT,
    source         TEXT NOT NULL DEFAULT 'update',
    created_at     TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT feature_versions_feature_id_fkey
        FOREIGN KEY (feature_id) REFERENCES features (id) ON DELETE CASCADE,
    -- The history outlives the user who made the change; actor_name keeps who it was.
    CONSTRAINT feature_versions_actor_id_fkey
        FOREIGN KEY (actor_id) REFERENCES users (id) ON DELETE SET NULL,
    CONSTRAINT feature_versions_source_check CHECK (source IN ('update', 'rollback', 'kill_switch')),
    CONSTRAINT feature_versions_feature_number_key UNIQUE (feature_id, version_number)
);

COMMENT ON COLUMN feature_versions.snapshot IS 'image of the whole flag after the change';
COMMENT ON COLUMN feature_versions.change_summary IS 'list of the changes against the previous version';

CREATE INDEX idx_feature_versions_feature_created ON feature_versions (feature_id, created_at DESC);
CREATE INDEX idx_feature_versions_feature_number ON feature_versions (feature_id, version_number DESC);
