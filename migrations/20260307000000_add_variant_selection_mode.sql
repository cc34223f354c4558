-- A criterion either splits its audience by weighted variants or serves one chosen variant.
CREATE TYPE variant_selection_mode AS ENUM ('WEIGHTED_SPLIT', 'SPECIFIC_VARIANT');

ALTER TABLE feature_stage_criteria
    ADD COLUMN variant_selection_mode variant_selection_mode NOT NULL DEFAULT 'WEIGHTED_SPLIT',
    ADD COLUMN selected_variant_control VARCHAR(100),
    ADD CONSTRAINT check_specific_variant_set CHECK (
        variant_selection_mode = 'WEIGHTED_SPLIT'
        OR (variant_selection_mode = 'SPECIFIC_VARIANT' AND selected_variant_control IS NOT NULL)
    );

CREATE INDEX idx_feature_stage_criteria_selection_mode
    ON feature_stage_criteria (variant_selection_mode);
