-- Every flag evaluation reported by SDKs.
-- feature_key and environment_id are kept as the caller sent them, so no foreign key binds them.

CREATE TABLE feature_evaluations (
    id                 UUID        NOT NULL DEFAULT gen_random_uuid(),
    feature_key        VARCHAR     NOT NULL,
    environment_id     VARCHAR     NOT NULL,
    client_id          UUID        NOT NULL,
    evaluated_at       TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    evaluation_result  BOOLEAN     NOT NULL,
    evaluation_context JSONB,
    user_context       VARCHAR,
    created_at         TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT feature_evaluations_pkey PRIMARY KEY (id),
    CONSTRAINT feature_evaluations_client_id_fkey FOREIGN KEY (client_id) REFERENCES clients (id) ON DELETE CASCADE
);

CREATE INDEX idx_feature_evaluations_feature_key ON feature_evaluations (feature_key);
CREATE INDEX idx_feature_evaluations_environment_id ON feature_evaluations (environment_id);
CREATE INDEX idx_feature_evaluations_client_id ON feature_evaluations (client_id);
CREATE INDEX idx_feature_evaluations_evaluated_at ON feature_evaluations (evaluated_at);
CREATE INDEX idx_feature_evaluations_user_context ON feature_evaluations (user_context);
CREATE INDEX idx_feature_evaluations_feature_env_time ON feature_evaluations (feature_key, environment_id, evaluated_at DESC);
