-- A stable fingerprint per reported event, so that a retried report is stored once, across
-- restarts too. Not partial: the ingestion writer's ON CONFLICT (ingest_fingerprint) must be
-- able to use it; rows without a fingerprint never conflict.
ALTER TABLE feature_evaluations ADD COLUMN ingest_fingerprint TEXT;

CREATE UNIQUE INDEX idx_feature_evaluations_ingest_fingerprint
    ON feature_evaluations (ingest_fingerprint);
