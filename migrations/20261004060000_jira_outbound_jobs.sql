-- Outbox of write-back calls to Jira.
CREATE TABLE jira_outbound_jobs (
    id              UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    integration_id  UUID NOT NULL
        CONSTRAINT jira_outbound_jobs_integration_id_fkey REFERENCES jira_integrations(id) ON DELETE CASCADE,
    issue_key       TEXT NOT NULL,
    -- A flag's deletion keeps its jobs; they still say what was done to the issue.
    feature_id      UUID
        CONSTRAINT jira_outbound_jobs_feature_id_fkey REFERENCES features(id) ON DELETE SET NULL,
    kind            VARCHAR(20) NOT NULL
        CONSTRAINT jira_outbound_jobs_kind_check
        CHECK (kind IN ('comment', 'remote_link', 'remote_link_delete')),
    payload         JSONB NOT NULL DEFAULT '{}',
    -- A job is queued once.
    dedupe_key      TEXT NOT NULL
        CONSTRAINT jira_outbound_jobs_dedupe_key_key UNIQUE,
    status          VARCHAR(10) NOT NULL DEFAULT 'pending'
        CONSTRAINT jira_outbound_jobs_status_check
        CHECK (status IN ('pending', 'sent', 'dead')),
    attempts        INT NOT NULL DEFAULT 0,
    next_attempt_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    last_error      TEXT,
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    sent_at         TIMESTAMPTZ
);

-- The scan for due jobs.
CREATE INDEX jira_outbound_jobs_next_attempt_at_idx
    ON jira_outbound_jobs (next_attempt_at)
    WHERE status = 'pending';

-- The job list of an integration.
CREATE INDEX jira_outbound_jobs_integration_id_created_at_idx
    ON jira_outbound_jobs (integration_id, created_at DESC);

-- At most one pending remote-link refresh per integration, issue and flag.
CREATE UNIQUE INDEX jira_outbound_jobs_integration_id_issue_key_feature_id_idx
    ON jira_outbound_jobs (integration_id, issue_key, feature_id)
    WHERE status = 'pending' AND kind = 'remote_link';
