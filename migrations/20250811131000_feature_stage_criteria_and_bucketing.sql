-- Targeting criteria of a stage, and the context attribute a stage buckets its rollout by.

ALTER TABLE features_pipeline_stages ADD COLUMN bucketing_key VARCHAR(100);

CREATE TABLE feature_stage_criteria (
    id                 UUID         NOT NULL,
    stage_id           UUID         NOT NULL,
    context_key        VARCHAR(100) NOT NULL,
    context_id         UUID         NOT NULL,
    rollout_percentage INT          NOT NULL DEFAULT 100,
    CONSTRAINT feature_stage_criteria_pkey PRIMARY KEY (id),
    CONSTRAINT feature_stage_criteria_rollout_percentage_check CHECK (rollout_percentage BETWEEN 0 AND 100),
    CONSTRAINT feature_stage_criteria_stage_id_fkey FOREIGN KEY (stage_id) REFERENCES features_pipeline_stages (id) ON DELETE CASCADE,
    CONSTRAINT feature_stage_criteria_context_id_fkey FOREIGN KEY (context_id) REFERENCES contexts (id) ON DELETE CASCADE
);

CREATE INDEX idx_feature_stage_criteria_stage ON feature_stage_criteria (stage_id);
