-- SDK clients of a team and the web origins a browser client may call from.

CREATE TABLE clients (
    id          UUID         NOT NULL,
    team_id     UUID         NOT NULL,
    name        VARCHAR(100) NOT NULL,
    description TEXT,
    enabled     BOOLEAN      NOT NULL DEFAULT true,
    client_type TEXT         NOT NULL,
    api_key     TEXT         NOT NULL,
    created_at  TIMESTAMPTZ  DEFAULT now(),
    CONSTRAINT clients_pkey PRIMARY KEY (id),
    CONSTRAINT clients_name_team_id_key UNIQUE (name, team_id),
    CONSTRAINT clients_api_key_key UNIQUE (api_key),
    CONSTRAINT clients_client_type_check CHECK (client_type IN ('Web', 'Backend')),
    CONSTRAINT clients_team_id_fkey FOREIGN KEY (team_id) REFERENCES teams (id) ON DELETE CASCADE
);

CREATE TABLE client_web_origins (
    id        UUID NOT NULL,
    client_id UUID NOT NULL,
    origin    TEXT NOT NULL,
    CONSTRAINT client_web_origins_pkey PRIMARY KEY (id),
    CONSTRAINT client_web_origins_client_id_origin_key UNIQUE (client_id, origin),
    CONSTRAINT client_web_origins_client_id_fkey FOREIGN KEY (client_id) REFERENCES clients (id) ON DELETE CASCADE
);
