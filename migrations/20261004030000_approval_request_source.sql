-- Who closed a request: votes here, the auto-approval job, or a trusted Jira status rule.
ALTER TABLE approval_requests
    ADD COLUMN approval_source VARCHAR(20) NOT NULL DEFAULT 'quorvel'
        CONSTRAINT approval_requests_approval_source_check
        CHECK (approval_source IN ('quorvel', 'auto', 'jira')),
    ADD COLUMN external_approver JSONB;

-- Requests the auto-approval job closed before the column existed.
UPDATE approval_requests
SET approval_source = 'auto'
WHERE status = 'auto_approved';
