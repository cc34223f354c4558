-- Stages no longer choose their own bucketing attribute.
ALTER TABLE features_pipeline_stages DROP COLUMN bucketing_key;
