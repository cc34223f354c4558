-- Criteria of a stage are evaluated by ascending priority.

ALTER TABLE feature_stage_criteria ADD COLUMN priority INT NOT NULL DEFAULT 0;

-- Existing criteria had no order of their own; number them by id within each stage so the order is stable.
UPDATE feature_stage_criteria AS c
SET priority = numbered.rank_in_stage
FROM (
    SELECT id, (row_number() OVER (PARTITION BY stage_id ORDER BY id) - 1)::INT AS rank_in_stage
    FROM feature_stage_criteria
) AS numbered
WHERE c.id = numbered.id;

COMMENT ON COLUMN feature_stage_criteria.priority IS 'lower values are evaluated first';

CREATE INDEX idx_feature_stage_criteria_priority ON feature_stage_criteria (stage_id, priority);
