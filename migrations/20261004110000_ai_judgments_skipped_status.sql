-- A judgment no longer needed before it finishes is marked skipped, a final state.
ALTER TABLE ai_judgments
    DROP CONSTRAINT ai_judgments_status_check,
    ADD CONSTRAINT ai_judgments_status_check
        CHECK (status IN ('pending', 'done', 'failed', 'skipped'));
