-- Experiment metrics: definitions per team, raw observations and hourly/daily aggregates.
CREATE TABLE metrics (
    id               UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    team_id          UUID NOT NULL,
    key              VARCHAR(100) NOT NULL,
    name             VARCHAR(200) NOT NULL,
    description      TEXT,
    metric_type      VARCHAR(50) NOT NULL,
    unit             VARCHAR(50),
    success_criteria JSONB,
    created_at       TIMESTAMPTZ DEFAULT NOW(),
    CONSTRAINT metrics_team_id_fkey FOREIGN KEY (team_id) REFERENCES teams (id) ON DELETE CASCADE,
    CONSTRAINT metrics_team_id_key_key UNIQUE (team_id, key),
    CONSTRAINT metrics_metric_type_check CHECK (metric_type IN ('conversion', 'numeric', 'duration'))
);

CREATE TABLE metric_events (
    id             UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    metric_id      UUID NOT NULL,
    feature_key    VARCHAR(255),
    environment_id UUID,
    user_context   VARCHAR(255) NOT NULL,
    variant        VARCHAR(100),
    value          DOUBLE PRECISION NOT NULL,
    metadata       JSONB,
    is_conversion  BOOLEAN NOT NULL DEFAULT FALSE,
    occurred_at    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_at     TIMESTAMPTZ DEFAULT NOW(),
    CONSTRAINT metric_events_metric_id_fkey FOREIGN KEY (metric_id) REFERENCES metrics (id) ON DELETE CASCADE,
    -- Observations outlive the environment they were reported for.
    CONSTRAINT metric_events_environment_id_fkey FOREIGN KEY (environment_id) REFERENCES environments (id) ON DELETE SET NULL
);

CREATE INDEX idx_metric_events_feature_variant ON metric_events (feature_key, variant, occurred_at);
CREATE INDEX idx_metric_events_metric ON metric_events (metric_id, occurred_at);
CREATE INDEX idx_metric_events_user ON metric_events (user_context, occurred_at);
CREATE INDEX idx_metric_events_environment ON metric_events (environment_id, occurred_at);

-- One conversion per user, flag, environment and variant. NULLS NOT DISTINCT so that a
-- conversion without a flag, environment or variant is de-duplicated too.
CREATE UNIQUE INDEX metric_events_conversion_unique
    ON metric_events (metric_id, feature_key, environment_id, user_context, variant)
    NULLS NOT DISTINCT
    WHERE is_conversion;

CREATE TABLE metric_aggregations (
    id               UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    metric_id        UUID NOT NULL,
    feature_key      VARCHAR(255),
    environment_id   UUID,
    variant          VARCHAR(100),
    time_bucket      TIMESTAMPTZ NOT NULL,
    sample_size      BIGINT NOT NULL,
    sum_value        DOUBLE PRECISION,
    mean_value       DOUBLE PRECISION,
    min_value        DOUBLE PRECISION,
    max_value        DOUBLE PRECISION,
    p50_value        DOUBLE PRECISION,
    p95_value        DOUBLE PRECISION,
    p99_value        DOUBLE PRECISION,
    conversion_count BIGINT,
    conversion_rate  DOUBLE PRECISION,
    created_at       TIMESTAMPTZ DEFAULT NOW(),
    CONSTRAINT metric_aggregations_metric_id_fkey FOREIGN KEY (metric_id) REFERENCES metrics (id) ON DELETE CASCADE,
    CONSTRAINT metric_aggregations_environment_id_fkey FOREIGN KEY (environment_id) REFERENCES environments (id) ON DELETE SET NULL,
    -- NULLS NOT DISTINCT: the aggregation upsert must also find the bucket of rows without a
    -- flag, environment or variant, or every run would add a duplicate.
    CONSTRAINT metric_aggregations_metric_id_feature_key_environment_id_va_key
        UNIQUE NULLS NOT DISTINCT (metric_id, feature_key, environment_id, variant, time_bucket)
);

CREATE INDEX idx_metric_aggregations_lookup
    ON metric_aggregations (metric_id, feature_key, environment_id, variant, time_bucket);
