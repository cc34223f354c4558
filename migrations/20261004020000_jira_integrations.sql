-- A team's connections to Jira and the rules that turn a Jira status into a rollout action.
CREATE TABLE jira_integrations (
    id                            UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    team_id                       UUID NOT NULL
        CONSTRAINT jira_integrations_team_id_fkey REFERENCES teams(id) ON DELETE CASCADE,
    name                          VARCHAR(100) NOT NULL,
    jira_base_url                 TEXT,
    -- Only the digest of the inbound webhook secret; the secret is shown once.
    secret_hash                   TEXT NOT NULL,
    environment_field             TEXT NOT NULL,
    environment_aliases           JSONB NOT NULL DEFAULT '{}',
    jira_approved_environment_ids UUID[] NOT NULL DEFAULT '{}',
    feature_key_field             TEXT,
    -- The integration's own shadow user; no delete rule, so it cannot vanish
    -- while the integration still acts through it.
    actor_user_id                 UUID NOT NULL
        CONSTRAINT jira_integrations_actor_user_id_fkey REFERENCES users(id),
    enabled                       BOOLEAN NOT NULL DEFAULT TRUE,
    created_at                    TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at                    TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT jira_integrations_team_name_unique UNIQUE (team_id, name)
);

CREATE TABLE jira_status_rules (
    id              UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    integration_id  UUID NOT NULL
        CONSTRAINT jira_status_rules_integration_id_fkey REFERENCES jira_integrations(id) ON DELETE CASCADE,
    jira_status     TEXT NOT NULL,
    action          VARCHAR(20) NOT NULL
        CONSTRAINT jira_status_rules_action_check
        CHECK (action IN ('request', 'approve', 'deploy', 'rollback')),
    -- NULL: every environment the issue names.
    environment_ids UUID[],
    enabled         BOOLEAN NOT NULL DEFAULT TRUE,
    position        INT NOT NULL DEFAULT 0,
    CONSTRAINT jira_status_rules_unique UNIQUE (integration_id, jira_status, action)
);

CREATE INDEX idx_jira_status_rules_integration ON jira_status_rules (integration_id, position);
