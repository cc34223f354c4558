-- Brings back the stage's on switch, written by the application together with the status.
-- Existing stages are on exactly when they are deployed, so serving does not change.

ALTER TABLE features_pipeline_stages ADD COLUMN enabled BOOLEAN NOT NULL DEFAULT false;

UPDATE features_pipeline_stages SET enabled = true WHERE status = 'DEPLOYED';
