-- Record whether an evaluation came from a single-flag request or from a bulk poll of every
-- enabled flag, and how much of each daily total came from bulk polls.

-- NULL counts as "single"; existing rows keep NULL.
ALTER TABLE feature_evaluations ADD COLUMN source VARCHAR(10);

-- NOT VALID: the evaluation table can be very large, and validating it would scan every
-- row under an exclusive lock at start-up. New rows are still checked.
ALTER TABLE feature_evaluations ADD CONSTRAINT feature_evaluations_source_check
    CHECK (source IN ('single', 'bulk')) NOT VALID;

ALTER TABLE feature_evaluation_daily ADD COLUMN bulk_count BIGINT NOT NULL DEFAULT 0;
