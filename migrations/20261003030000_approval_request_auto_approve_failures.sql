-- Counts failed auto-approvals of a due request, so that retries stop and a person decides.
ALTER TABLE approval_requests
    ADD COLUMN auto_approve_failures INT NOT NULL DEFAULT 0;
