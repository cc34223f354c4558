-- How a policy uses the AI risk assessment of its requests.
ALTER TABLE approval_policies
    ADD COLUMN ai_risk_mode TEXT NOT NULL DEFAULT 'advisory'
        CONSTRAINT approval_policies_ai_risk_mode_check
        CHECK (ai_risk_mode IN ('off', 'advisory', 'gate_auto_approve', 'require_extra_approver'));
