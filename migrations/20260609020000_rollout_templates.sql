-- Reusable rollout plans: system templates belong to no team, team templates to exactly one.
CREATE TABLE rollout_templates (
    id            UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    team_id       UUID,
    name          VARCHAR(100) NOT NULL,
    description   TEXT,
    template_type VARCHAR(50) NOT NULL,
    config        JSONB NOT NULL DEFAULT '{}',
    created_by    UUID,
    is_system     BOOLEAN NOT NULL DEFAULT FALSE,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT rollout_templates_team_id_fkey
        FOREIGN KEY (team_id) REFERENCES teams (id) ON DELETE CASCADE,
    CONSTRAINT rollout_templates_created_by_fkey
        FOREIGN KEY (created_by) REFERENCES users (id) ON DELETE SET NULL,
    CONSTRAINT rollout_templates_scope_check CHECK (
        (is_system AND team_id IS NULL) OR (NOT is_system AND team_id IS NOT NULL)
    )
);

-- Template names are unique per team ignoring case.
CREATE UNIQUE INDEX idx_rollout_templates_team_name
    ON rollout_templates (team_id, lower(name))
    WHERE is_system = FALSE;
CREATE INDEX idx_rollout_templates_team
    ON rollout_templates (team_id)
    WHERE is_system = FALSE;
