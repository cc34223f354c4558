-- Variants of a flag, and the variant a criterion serves.

CREATE TYPE variant_value_type AS ENUM ('string', 'number', 'boolean', 'json');

CREATE TABLE feature_variants (
    id          UUID               NOT NULL DEFAULT gen_random_uuid(),
    feature_id  UUID               NOT NULL,
    control     VARCHAR(100)       NOT NULL,
    value       JSONB              NOT NULL,
    value_type  variant_value_type NOT NULL DEFAULT 'boolean',
    description TEXT,
    created_at  TIMESTAMPTZ        NOT NULL DEFAULT NOW(),
    updated_at  TIMESTAMPTZ        NOT NULL DEFAULT NOW(),
    CONSTRAINT feature_variants_pkey PRIMARY KEY (id),
    CONSTRAINT unique_variant_per_feature UNIQUE (feature_id, control),
    CONSTRAINT feature_variants_feature_id_fkey FOREIGN KEY (feature_id) REFERENCES features (id) ON DELETE CASCADE
);

COMMENT ON COLUMN feature_variants.control IS 'the variant''s key, such as control or variant-a';
COMMENT ON COLUMN feature_variants.value_type IS 'type hint for reading value';

CREATE INDEX idx_feature_variants_feature_id ON feature_variants (feature_id);
CREATE INDEX idx_feature_variants_control ON feature_variants (control);

ALTER TABLE feature_stage_criteria ADD COLUMN serve VARCHAR(100);

CREATE INDEX idx_feature_stage_criteria_serve ON feature_stage_criteria (serve);
