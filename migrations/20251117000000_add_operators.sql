-- How a criterion compares the context value; existing criteria keep their membership test.

ALTER TABLE feature_stage_criteria ADD COLUMN operator VARCHAR(50) NOT NULL DEFAULT 'IN';

CREATE INDEX idx_feature_stage_criteria_operator ON feature_stage_criteria (operator);
