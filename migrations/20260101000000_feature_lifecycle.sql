-- Lifecycle stage of a flag and its usage counters, which drive the clean-up of stale flags.
ALTER TABLE features
    ADD COLUMN lifecycle_stage      VARCHAR(50) NOT NULL DEFAULT 'active',
    ADD COLUMN deprecated_at        TIMESTAMPTZ,
    ADD COLUMN deprecation_notice   TEXT,
    ADD COLUMN last_evaluated_at    TIMESTAMPTZ,
    ADD COLUMN evaluation_count_7d  BIGINT NOT NULL DEFAULT 0,
    ADD COLUMN evaluation_count_30d BIGINT NOT NULL DEFAULT 0,
    ADD COLUMN evaluation_count_90d BIGINT NOT NULL DEFAULT 0,
    ADD CONSTRAINT features_lifecycle_stage_check
        CHECK (lifecycle_stage IN ('active', 'deprecated', 'archived', 'permanent'));

-- Stale-flag reports filter by stage and order by last use.
CREATE INDEX idx_features_lifecycle ON features (lifecycle_stage, last_evaluated_at);
