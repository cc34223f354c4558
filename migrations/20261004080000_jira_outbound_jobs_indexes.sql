-- Lets a flag's deletion null its jobs without scanning the table.
CREATE INDEX jira_outbound_jobs_feature_id_idx
    ON jira_outbound_jobs (feature_id);

-- The sender holds back later pending jobs of an issue and looks them up oldest first.
CREATE INDEX jira_outbound_jobs_pending_issue_idx
    ON jira_outbound_jobs (integration_id, issue_key, created_at)
    WHERE status = 'pending';
