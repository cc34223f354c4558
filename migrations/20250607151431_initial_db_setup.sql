-- Core tables: teams, their environments and pipelines, feature flags with one stage per environment, and flag dependencies.

CREATE TABLE teams (
    id          UUID         NOT NULL,
    name        VARCHAR(100) NOT NULL,
    description TEXT         NOT NULL,
    CONSTRAINT teams_pkey PRIMARY KEY (id),
    CONSTRAINT teams_name_key UNIQUE (name)
);

CREATE TABLE environments (
    id      UUID         NOT NULL,
    name    VARCHAR(100) NOT NULL,
    active  BOOLEAN      NOT NULL,
    team_id UUID         NOT NULL,
    CONSTRAINT environments_pkey PRIMARY KEY (id),
    CONSTRAINT environments_name_team_id_key UNIQUE (name, team_id),
    CONSTRAINT environments_team_id_fkey FOREIGN KEY (team_id) REFERENCES teams (id) ON DELETE CASCADE
);

CREATE TABLE pipelines (
    id      UUID         NOT NULL,
    name    VARCHAR(100) NOT NULL,
    active  BOOLEAN      NOT NULL,
    team_id UUID         NOT NULL,
    CONSTRAINT pipelines_pkey PRIMARY KEY (id),
    CONSTRAINT pipelines_name_team_id_key UNIQUE (name, team_id),
    CONSTRAINT pipelines_team_id_fkey FOREIGN KEY (team_id) REFERENCES teams (id) ON DELETE CASCADE
);

-- A pipeline stage may fork from another stage of the same pipeline.
CREATE TABLE pipeline_stages (
    id              UUID         NOT NULL,
    pipeline_id     UUID         NOT NULL,
    environment_id  UUID         NOT NULL,
    parent_stage_id UUID,
    order_index     INT          NOT NULL,
    position        VARCHAR(100) NOT NULL,
    CONSTRAINT pipeline_stages_pkey PRIMARY KEY (id),
    CONSTRAINT pipeline_stages_pipeline_id_environment_id_key UNIQUE (pipeline_id, environment_id),
    CONSTRAINT pipeline_stages_pipeline_id_order_index_key UNIQUE (pipeline_id, order_index),
    CONSTRAINT pipeline_stages_pipeline_id_fkey FOREIGN KEY (pipeline_id) REFERENCES pipelines (id) ON DELETE CASCADE,
    CONSTRAINT pipeline_stages_environment_id_fkey FOREIGN KEY (environment_id) REFERENCES environments (id) ON DELETE CASCADE,
    CONSTRAINT pipeline_stages_parent_stage_id_fkey FOREIGN KEY (parent_stage_id) REFERENCES pipeline_stages (id) ON DELETE CASCADE
);

CREATE TABLE features (
    id           UUID         NOT NULL,
    key          VARCHAR(100) NOT NULL,
    description  TEXT,
    feature_type TEXT         NOT NULL,
    team_id      UUID         NOT NULL,
    created_at   TIMESTAMPTZ  DEFAULT now(),
    CONSTRAINT features_pkey PRIMARY KEY (id),
    CONSTRAINT features_key_team_id_key UNIQUE (key, team_id),
    CONSTRAINT features_feature_type_check CHECK (feature_type IN ('Simple', 'Contextual')),
    CONSTRAINT features_team_id_fkey FOREIGN KEY (team_id) REFERENCES teams (id) ON DELETE CASCADE
);

-- One stage per flag and environment; the on switch of a stage lives here.
CREATE TABLE features_pipeline_stages (
    id              UUID         NOT NULL,
    feature_id      UUID         NOT NULL,
    environment_id  UUID         NOT NULL,
    parent_stage_id UUID,
    order_index     INT          NOT NULL,
    position        VARCHAR(100) NOT NULL,
    enabled         BOOLEAN      NOT NULL DEFAULT false,
    CONSTRAINT features_pipeline_stages_pkey PRIMARY KEY (id),
    CONSTRAINT features_pipeline_stages_feature_id_environment_id_key UNIQUE (feature_id, environment_id),
    CONSTRAINT features_pipeline_stages_feature_id_order_index_key UNIQUE (feature_id, order_index),
    CONSTRAINT features_pipeline_stages_feature_id_fkey FOREIGN KEY (feature_id) REFERENCES features (id) ON DELETE CASCADE,
    CONSTRAINT features_pipeline_stages_environment_id_fkey FOREIGN KEY (environment_id) REFERENCES environments (id) ON DELETE CASCADE,
    CONSTRAINT features_pipeline_stages_parent_stage_id_fkey FOREIGN KEY (parent_stage_id) REFERENCES features_pipeline_stages (id) ON DELETE CASCADE
);

-- feature_id depends on depends_on_id; longer cycles are refused by the application.
CREATE TABLE feature_dependencies (
    feature_id    UUID NOT NULL,
    depends_on_id UUID NOT NULL,
    CONSTRAINT feature_dependencies_pkey PRIMARY KEY (feature_id, depends_on_id),
    CONSTRAINT feature_dependencies_check CHECK (feature_id <> depends_on_id),
    CONSTRAINT feature_dependencies_feature_id_fkey FOREIGN KEY (feature_id) REFERENCES features (id) ON DELETE CASCADE,
    CONSTRAINT feature_dependencies_depends_on_id_fkey FOREIGN KEY (depends_on_id) REFERENCES features (id) ON DELETE CASCADE
);
