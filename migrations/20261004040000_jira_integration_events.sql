-- Inbound Jira events and what the status rules did with each.
CREATE TABLE jira_integration_events (
    id                   UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    integration_id       UUID NOT NULL
        CONSTRAINT jira_integration_events_integration_id_fkey REFERENCES jira_integrations(id) ON DELETE CASCADE,
    received_at          TIMESTAMPTZ NOT NULL DEFAULT now(),
    issue_key            TEXT,
    jira_status          TEXT,
    jira_actor           JSONB,
    -- Identity of a delivery, so that a repeat is answered with the stored result.
    delivery_hash        TEXT,
    results              JSONB NOT NULL DEFAULT '[]',
    unknown_environments TEXT[] NOT NULL DEFAULT '{}',
    unknown_features     TEXT[] NOT NULL DEFAULT '{}',
    ignored              TEXT,
    error                TEXT
);

CREATE INDEX idx_jira_integration_events_received
    ON jira_integration_events (integration_id, received_at DESC);
CREATE INDEX idx_jira_integration_events_delivery
    ON jira_integration_events (integration_id, delivery_hash);
-- Serves the retention delete.
CREATE INDEX idx_jira_integration_events_received_at
    ON jira_integration_events (received_at);
