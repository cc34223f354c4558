-- A claimed scheduled change is marked when its own execution starts, so that a change whose
-- claimer stopped before reaching it can be told from one whose outcome is unknown: the first
-- is due again, the second stays failed. The changes executing now were claimed before the mark
-- existed; whether theirs started is unknown, so they count as started.
ALTER TABLE scheduled_feature_changes ADD COLUMN execution_started_at TIMESTAMPTZ;
UPDATE scheduled_feature_changes SET execution_started_at = updated_at WHERE status = 'EXECUTING';
