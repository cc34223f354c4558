-- no-transaction
-- Built concurrently so that evaluation ingestion is not blocked while the index is built.
-- An interrupted concurrent build leaves an invalid index behind under the same name, which
-- IF NOT EXISTS alone would then accept; this migration only runs when it never completed, so
-- whatever index of that name exists is dropped and built again.
DROP INDEX CONCURRENTLY IF EXISTS idx_feature_evaluations_created_at_id;
CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_feature_evaluations_created_at_id ON feature_evaluations (created_at, id);
