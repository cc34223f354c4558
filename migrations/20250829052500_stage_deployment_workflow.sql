-- Deployment status of a stage, with who requested and who approved the last change and when.
-- The requesting and approving users have no delete rule: a user who took part in a stage change cannot vanish from its history.

ALTER TABLE features_pipeline_stages
    ADD COLUMN status TEXT NOT NULL DEFAULT 'NOT_DEPLOYED'
        CONSTRAINT features_pipeline_stages_status_check CHECK (status IN (
            'NOT_DEPLOYED',
            'DEPLOYMENT_REQUESTED',
            'DEPLOYMENT_REJECTED',
            'DEPLOYED',
            'ROLLBACK_REQUESTED',
            'ROLLBACK_REJECTED',
            'ROLLBACKED'
        )),
    ADD COLUMN requested_user UUID
        CONSTRAINT features_pipeline_stages_requested_user_fkey REFERENCES users (id),
    ADD COLUMN requested_time TIMESTAMPTZ,
    ADD COLUMN approved_user UUID
        CONSTRAINT features_pipeline_stages_approved_user_fkey REFERENCES users (id),
    ADD COLUMN approved_time TIMESTAMPTZ;
