-- Audit trail: one or more entries per change, written in the change's transaction.

CREATE TABLE activity_log (
    id            UUID        NOT NULL DEFAULT gen_random_uuid(),
    activity_type VARCHAR(50) NOT NULL,
    entity_type   VARCHAR(50) NOT NULL,
    -- Text, since not every entity is keyed by a UUID.
    entity_id     VARCHAR     NOT NULL,
    actor_id      UUID,
    actor_name    VARCHAR,
    description   TEXT        NOT NULL,
    metadata      JSONB,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT activity_log_pkey PRIMARY KEY (id),
    -- Entries outlive the user who acted; actor_name keeps who it was.
    CONSTRAINT fk_activity_log_actor FOREIGN KEY (actor_id) REFERENCES users (id) ON DELETE SET NULL
);

CREATE INDEX idx_activity_log_created_at ON activity_log (created_at DESC);
CREATE INDEX idx_activity_log_activity_type ON activity_log (activity_type);
CREATE INDEX idx_activity_log_entity_type ON activity_log (entity_type);
CREATE INDEX idx_activity_log_entity_id ON activity_log (entity_id);
CREATE INDEX idx_activity_log_actor_id ON activity_log (actor_id);
CREATE INDEX idx_activity_log_type_time ON activity_log (activity_type, created_at DESC);
CREATE INDEX idx_activity_log_entity_time ON activity_log (entity_type, entity_id, created_at DESC);
