-- Evaluations now resolve to a value of any JSON type, reported apart from whether they succeeded.

ALTER TABLE feature_evaluations
    ADD COLUMN evaluation_value JSONB,
    ADD COLUMN evaluation_success BOOLEAN;

-- Earlier evaluations were boolean: the result was both the value and the success.
UPDATE feature_evaluations
SET evaluation_success = evaluation_result,
    evaluation_value = to_jsonb(evaluation_result);

ALTER TABLE feature_evaluations ALTER COLUMN evaluation_success SET NOT NULL;

CREATE INDEX idx_feature_evaluations_evaluation_success ON feature_evaluations (evaluation_success);
