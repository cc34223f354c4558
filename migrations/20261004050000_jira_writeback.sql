-- Write-back of rollout activity to Jira issues; credentials are stored sealed
-- with the integration id as associated data, never in clear.
ALTER TABLE jira_integrations
    ADD COLUMN writeback_enabled BOOLEAN NOT NULL DEFAULT FALSE,
    ADD COLUMN writeback_comments BOOLEAN NOT NULL DEFAULT TRUE,
    ADD COLUMN writeback_remote_link BOOLEAN NOT NULL DEFAULT TRUE,
    ADD COLUMN jira_auth_kind VARCHAR(20)
        CONSTRAINT jira_integrations_jira_auth_kind_check
        CHECK (jira_auth_kind IN ('cloud_basic', 'dc_pat')),
    ADD COLUMN jira_account_email TEXT,
    ADD COLUMN jira_credential_enc TEXT,
    -- NULL while write-back is not paused.
    ADD COLUMN writeback_paused_reason TEXT,
    ADD COLUMN native_webhook_secret_enc TEXT;
