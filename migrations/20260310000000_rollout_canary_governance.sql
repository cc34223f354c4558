-- Canary gates judge a stage by comparing a metric between a baseline and a canary variant;
-- every judgment is kept with the figures it was made on.
CREATE TABLE rollout_canary_gates (
    id                    UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    stage_id              UUID NOT NULL,
    feature_id            UUID NOT NULL,
    environment_id        UUID NOT NULL,
    metric_key            VARCHAR(100) NOT NULL,
    baseline_variant      VARCHAR(100) NOT NULL,
    canary_variant        VARCHAR(100) NOT NULL,
    direction             VARCHAR(32) NOT NULL,
    threshold_pct         DOUBLE PRECISION NOT NULL,
    min_sample_size       BIGINT NOT NULL,
    window_minutes        INT NOT NULL,
    auto_rollback_on_fail BOOLEAN NOT NULL DEFAULT FALSE,
    rollback_in_minutes   INT,
    enabled               BOOLEAN NOT NULL DEFAULT TRUE,
    created_at            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT rollout_canary_gates_stage_id_fkey
        FOREIGN KEY (stage_id) REFERENCES features_pipeline_stages (id) ON DELETE CASCADE,
    CONSTRAINT rollout_canary_gates_feature_id_fkey
        FOREIGN KEY (feature_id) REFERENCES features (id) ON DELETE CASCADE,
    CONSTRAINT rollout_canary_gates_environment_id_fkey
        FOREIGN KEY (environment_id) REFERENCES environments (id) ON DELETE CASCADE,
    CONSTRAINT rollout_canary_gates_direction_check
        CHECK (direction IN ('HIGHER_IS_BETTER', 'LOWER_IS_BETTER')),
    CONSTRAINT rollout_canary_gates_threshold_pct_check CHECK (threshold_pct >= 0),
    CONSTRAINT rollout_canary_gates_min_sample_size_check CHECK (min_sample_size > 0),
    CONSTRAINT rollout_canary_gates_window_minutes_check CHECK (window_minutes > 0),
    CONSTRAINT rollout_canary_gates_stage_id_metric_key_baseline_variant_c_key
        UNIQUE (stage_id, metric_key, baseline_variant, canary_variant)
);

CREATE INDEX idx_rollout_canary_gates_stage ON rollout_canary_gates (stage_id);
CREATE INDEX idx_rollout_canary_gates_feature ON rollout_canary_gates (feature_id);
CREATE INDEX idx_rollout_canary_gates_enabled ON rollout_canary_gates (enabled) WHERE enabled = TRUE;

CREATE TABLE rollout_canary_gate_results (
    id                   UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    gate_id              UUID NOT NULL,
    feature_id           UUID NOT NULL,
    passed               BOOLEAN NOT NULL,
    reason               TEXT NOT NULL,
    baseline_sample_size BIGINT NOT NULL,
    canary_sample_size   BIGINT NOT NULL,
    baseline_value       DOUBLE PRECISION,
    canary_value         DOUBLE PRECISION,
    regression_pct       DOUBLE PRECISION,
    threshold_pct        DOUBLE PRECISION NOT NULL,
    rollback_triggered   BOOLEAN NOT NULL DEFAULT FALSE,
    rollback_error       TEXT,
    evaluated_at         TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT rollout_canary_gate_results_gate_id_fkey
        FOREIGN KEY (gate_id) REFERENCES rollout_canary_gates (id) ON DELETE CASCADE,
    CONSTRAINT rollout_canary_gate_results_feature_id_fkey
        FOREIGN KEY (feature_id) REFERENCES features (id) ON DELETE CASCADE
);

COMMENT ON COLUMN rollout_canary_gate_results.threshold_pct IS 'the gate''s threshold at judgment time';

CREATE INDEX idx_rollout_canary_gate_results_gate_time
    ON rollout_canary_gate_results (gate_id, evaluated_at DESC);
CREATE INDEX idx_rollout_canary_gate_results_feature_time
    ON rollout_canary_gate_results (feature_id, evaluated_at DESC);
