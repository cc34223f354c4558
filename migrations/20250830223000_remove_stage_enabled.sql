-- The deployment status replaces the stage's separate on switch.

ALTER TABLE features_pipeline_stages DROP COLUMN enabled;
