-- Marks evaluations answered from a stored sticky assignment, which the analytics count as cached.

ALTER TABLE feature_evaluations ADD COLUMN prior_assignment BOOLEAN NOT NULL DEFAULT FALSE;

CREATE INDEX idx_feature_evaluations_prior_assignment ON feature_evaluations (prior_assignment);
CREATE INDEX idx_feature_evaluations_feature_prior ON feature_evaluations (feature_key, prior_assignment, evaluated_at DESC);
