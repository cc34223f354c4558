-- Approvals a request needs when AI risk enforcement raised the policy's number;
-- NULL leaves the policy's required_approvers in force.
ALTER TABLE approval_requests
    ADD COLUMN required_approvers_override INT;
