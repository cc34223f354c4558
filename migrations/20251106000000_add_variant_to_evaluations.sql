-- Records which variant was assigned and served.

ALTER TABLE user_flag_assignments ADD COLUMN variant VARCHAR(100);
ALTER TABLE feature_evaluations ADD COLUMN variant VARCHAR(100);

CREATE INDEX idx_user_flag_assignments_variant ON user_flag_assignments (variant);
CREATE INDEX idx_feature_evaluations_variant ON feature_evaluations (variant);
