-- Named targeting contexts of a team and their values.

CREATE TABLE contexts (
    id      UUID         NOT NULL,
    team_id UUID         NOT NULL,
    key     VARCHAR(100) NOT NULL,
    CONSTRAINT contexts_pkey PRIMARY KEY (id),
    CONSTRAINT contexts_team_id_key_key UNIQUE (team_id, key),
    CONSTRAINT contexts_team_id_fkey FOREIGN KEY (team_id) REFERENCES teams (id) ON DELETE CASCADE
);

-- An empty value would match contexts that carry no value at all.
CREATE TABLE context_entries (
    id         UUID NOT NULL,
    context_id UUID NOT NULL,
    value      TEXT NOT NULL,
    CONSTRAINT context_entries_pkey PRIMARY KEY (id),
    CONSTRAINT context_entries_context_id_value_key UNIQUE (context_id, value),
    CONSTRAINT context_entries_value_check CHECK (value <> ''),
    CONSTRAINT context_entries_context_id_fkey FOREIGN KEY (context_id) REFERENCES contexts (id) ON DELETE CASCADE
);
