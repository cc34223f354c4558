-- Approval policies of a team, the change requests routed through them and their votes.
CREATE TABLE approval_policies (
    id                       UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    team_id                  UUID NOT NULL,
    name                     VARCHAR(200) NOT NULL,
    description              TEXT,
    applies_to               VARCHAR(50) NOT NULL,
    environment_ids          UUID[],
    required_approvers       INT NOT NULL DEFAULT 1,
    approver_role_ids        UUID[] NOT NULL,
    auto_approve_after_hours INT,
    enabled                  BOOLEAN DEFAULT true,
    created_at               TIMESTAMPTZ DEFAULT NOW(),
    CONSTRAINT approval_policies_team_id_fkey FOREIGN KEY (team_id) REFERENCES teams (id) ON DELETE CASCADE,
    CONSTRAINT approval_policies_applies_to_check
        CHECK (applies_to IN ('all', 'production_only', 'specific_environments'))
);

CREATE TABLE approval_requests (
    id                 UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    policy_id          UUID NOT NULL,
    feature_id         UUID NOT NULL,
    environment_id     UUID,
    change_type        VARCHAR(50) NOT NULL,
    change_payload     JSONB NOT NULL,
    change_description TEXT,
    requested_by       UUID NOT NULL,
    status             VARCHAR(50) NOT NULL DEFAULT 'pending',
    approved_count     INT DEFAULT 0,
    rejected_count     INT DEFAULT 0,
    executed_at        TIMESTAMPTZ,
    created_at         TIMESTAMPTZ DEFAULT NOW(),
    updated_at         TIMESTAMPTZ DEFAULT NOW(),
    -- A policy with requests keeps them as history, so it cannot be removed under them.
    CONSTRAINT approval_requests_policy_id_fkey FOREIGN KEY (policy_id) REFERENCES approval_policies (id),
    CONSTRAINT approval_requests_feature_id_fkey FOREIGN KEY (feature_id) REFERENCES features (id),
    CONSTRAINT approval_requests_requested_by_fkey FOREIGN KEY (requested_by) REFERENCES users (id),
    CONSTRAINT approval_requests_status_check
        CHECK (status IN ('pending', 'approved', 'rejected', 'cancelled', 'auto_approved'))
);

-- The approval queues and the auto-approval job only look at pending requests.
CREATE INDEX idx_approval_requests_pending
    ON approval_requests (status, created_at)
    WHERE status = 'pending';

CREATE TABLE approval_votes (
    id          UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    request_id  UUID NOT NULL,
    approver_id UUID NOT NULL,
    vote        VARCHAR(50) NOT NULL,
    comment     TEXT,
    created_at  TIMESTAMPTZ DEFAULT NOW(),
    CONSTRAINT approval_votes_request_id_fkey FOREIGN KEY (request_id) REFERENCES approval_requests (id) ON DELETE CASCADE,
    CONSTRAINT approval_votes_approver_id_fkey FOREIGN KEY (approver_id) REFERENCES users (id),
    CONSTRAINT approval_votes_vote_check CHECK (vote IN ('approve', 'reject')),
    CONSTRAINT approval_votes_request_id_approver_id_key UNIQUE (request_id, approver_id)
);

CREATE INDEX idx_approval_votes_request ON approval_votes (request_id);
