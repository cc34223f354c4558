-- Routing of approval requests to named users, with an optional administrator override and
-- a fallback to the policy's approver roles.
ALTER TABLE approval_policies
    ADD COLUMN approver_user_ids UUID[] NOT NULL DEFAULT '{}',
    ADD COLUMN allow_admin_override BOOLEAN NOT NULL DEFAULT FALSE,
    ADD COLUMN fallback_to_roles BOOLEAN NOT NULL DEFAULT TRUE;

ALTER TABLE approval_requests
    ADD COLUMN eligible_approver_ids UUID[] NOT NULL DEFAULT '{}',
    ADD COLUMN routing_reason TEXT,
    ADD COLUMN admin_override_enabled BOOLEAN NOT NULL DEFAULT FALSE;

COMMENT ON COLUMN approval_requests.eligible_approver_ids IS 'users routed to decide this request';

-- "Requests waiting for me" searches the routed users.
CREATE INDEX idx_approval_requests_eligible_approver_ids
    ON approval_requests USING GIN (eligible_approver_ids);
