-- Criteria no longer carry their own context match, rollout percentage, served value or
-- operator: matching moved to rule groups and serving to variant allocations.
-- Dropping the columns drops every index built on them.
ALTER TABLE feature_stage_criteria
    DROP COLUMN context_key,
    DROP COLUMN context_id,
    DROP COLUMN rollout_percentage,
    DROP COLUMN serve,
    DROP COLUMN operator;

-- Criteria are read per stage in priority order, so the index leads with the stage.
DROP INDEX IF EXISTS idx_feature_stage_criteria_priority;
CREATE INDEX idx_feature_stage_criteria_priority
    ON feature_stage_criteria (stage_id, priority);
