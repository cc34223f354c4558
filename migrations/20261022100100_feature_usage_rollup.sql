-- Daily evaluation totals per flag, from which the 7/30/90-day usage counters of features
-- are recomputed, and the positions of the readers that fold evaluations into them.

CREATE TABLE feature_evaluation_daily (
    feature_id UUID NOT NULL,
    day DATE NOT NULL,
    count BIGINT NOT NULL,
    last_evaluated_at TIMESTAMPTZ NOT NULL,
    CONSTRAINT feature_evaluation_daily_pkey PRIMARY KEY (feature_id, day),
    CONSTRAINT feature_evaluation_daily_feature_id_fkey FOREIGN KEY (feature_id)
        REFERENCES features (id) ON DELETE CASCADE
);

-- A reader continues after (last_created_at, last_id) in the (created_at, id) order of
-- feature_evaluations.
CREATE TABLE evaluation_cursors (
    name TEXT NOT NULL,
    last_created_at TIMESTAMPTZ NOT NULL,
    last_id UUID NOT NULL,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT evaluation_cursors_pkey PRIMARY KEY (name)
);
