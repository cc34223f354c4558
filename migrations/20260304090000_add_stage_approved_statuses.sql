-- Approved requests become their own stage statuses between requested and done.
ALTER TABLE features_pipeline_stages
    DROP CONSTRAINT features_pipeline_stages_status_check;

ALTER TABLE features_pipeline_stages
    ADD CONSTRAINT features_pipeline_stages_status_check CHECK (status IN (
        'NOT_DEPLOYED',
        'DEPLOYMENT_REQUESTED',
        'DEPLOYMENT_APPROVED',
        'DEPLOYMENT_REJECTED',
        'DEPLOYED',
        'ROLLBACK_REQUESTED',
        'ROLLBACK_APPROVED',
        'ROLLBACK_REJECTED',
        'ROLLBACKED'
    ));
