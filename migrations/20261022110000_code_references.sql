-- Where flag keys appear in a team's source code, as uploaded from CI: repositories, the
-- latest scan of each branch, the references found, and when each flag was last seen on
-- a repository's default branch.

CREATE TABLE code_ref_repositories (
    id UUID NOT NULL DEFAULT gen_random_uuid(),
    team_id UUID NOT NULL,
    name VARCHAR(255) NOT NULL,
    browse_url_template TEXT,
    default_branch VARCHAR(255) NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_upload_at TIMESTAMPTZ,
    CONSTRAINT code_ref_repositories_pkey PRIMARY KEY (id),
    CONSTRAINT code_ref_repositories_team_id_fkey FOREIGN KEY (team_id)
        REFERENCES teams (id) ON DELETE CASCADE,
    CONSTRAINT code_ref_repositories_team_id_name_key UNIQUE (team_id, name)
);

-- One row per branch, describing its latest scan; the uploader columns carry no foreign
-- key so that a scan record outlives the user or system client that made it.
CREATE TABLE code_ref_branches (
    id UUID NOT NULL DEFAULT gen_random_uuid(),
    repository_id UUID NOT NULL,
    name VARCHAR(255) NOT NULL,
    commit_sha VARCHAR(64) NOT NULL,
    scanned_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    uploaded_by_user_id UUID,
    uploaded_by_system_client_id UUID,
    scanner_version VARCHAR(50) NOT NULL,
    files_scanned INT NOT NULL DEFAULT 0,
    ref_count INT NOT NULL DEFAULT 0,
    keys_searched INT NOT NULL DEFAULT 0,
    truncated_count INT NOT NULL DEFAULT 0,
    CONSTRAINT code_ref_branches_pkey PRIMARY KEY (id),
    CONSTRAINT code_ref_branches_repository_id_fkey FOREIGN KEY (repository_id)
        REFERENCES code_ref_repositories (id) ON DELETE CASCADE,
    CONSTRAINT code_ref_branches_repository_id_name_key UNIQUE (repository_id, name)
);

-- A deleted flag leaves its references in place with the key text and no feature_id.
CREATE TABLE code_references (
    id UUID NOT NULL DEFAULT gen_random_uuid(),
    branch_id UUID NOT NULL,
    feature_id UUID,
    feature_key VARCHAR(100) NOT NULL,
    path TEXT NOT NULL,
    line INT NOT NULL,
    kind VARCHAR(10) NOT NULL,
    alias TEXT,
    project VARCHAR(100),
    is_test BOOLEAN NOT NULL DEFAULT FALSE,
    context JSONB,
    CONSTRAINT code_references_pkey PRIMARY KEY (id),
    CONSTRAINT code_references_branch_id_fkey FOREIGN KEY (branch_id)
        REFERENCES code_ref_branches (id) ON DELETE CASCADE,
    CONSTRAINT code_references_feature_id_fkey FOREIGN KEY (feature_id)
        REFERENCES features (id) ON DELETE SET NULL,
    CONSTRAINT code_references_line_check CHECK (line >= 1),
    CONSTRAINT code_references_kind_check CHECK (kind IN ('sdk_call', 'literal', 'alias'))
);

CREATE INDEX idx_code_references_feature_id ON code_references (feature_id);
CREATE INDEX idx_code_references_branch_id ON code_references (branch_id);

CREATE TABLE code_ref_last_seen (
    feature_id UUID NOT NULL,
    repository_id UUID NOT NULL,
    last_seen_at TIMESTAMPTZ NOT NULL,
    last_commit_sha VARCHAR(64) NOT NULL,
    CONSTRAINT code_ref_last_seen_pkey PRIMARY KEY (feature_id, repository_id),
    CONSTRAINT code_ref_last_seen_feature_id_fkey FOREIGN KEY (feature_id)
        REFERENCES features (id) ON DELETE CASCADE,
    CONSTRAINT code_ref_last_seen_repository_id_fkey FOREIGN KEY (repository_id)
        REFERENCES code_ref_repositories (id) ON DELETE CASCADE
);
