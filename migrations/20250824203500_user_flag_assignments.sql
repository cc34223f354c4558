-- Sticky per-user results of a flag in one environment.
-- user_id is the evaluated user's identifier from the SDK, not a users row; flag and environment carry
-- no foreign key because assignments are cleaned up explicitly when a flag goes.

CREATE TABLE user_flag_assignments (
    user_id        TEXT      NOT NULL,
    feature_id     UUID      NOT NULL,
    environment_id UUID      NOT NULL,
    assigned       BOOLEAN   NOT NULL,
    assigned_at    TIMESTAMP NOT NULL DEFAULT now(),
    CONSTRAINT user_flag_assignments_pkey PRIMARY KEY (user_id, feature_id, environment_id)
);
