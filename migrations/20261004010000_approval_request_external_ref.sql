-- The ticket behind a request (such as a Jira issue key) and why the change was asked for.
ALTER TABLE approval_requests
    ADD COLUMN external_ref TEXT,
    ADD COLUMN request_reason TEXT;
