-- Per-team switches of the AI features and the judgments requested from the
-- outside AI judgment service.

-- A team without a row has every AI feature off.
CREATE TABLE team_ai_settings (
    team_id             UUID PRIMARY KEY
        CONSTRAINT team_ai_settings_team_id_fkey REFERENCES teams(id) ON DELETE CASCADE,
    approval_risk       BOOLEAN NOT NULL DEFAULT FALSE,
    justification_check BOOLEAN NOT NULL DEFAULT FALSE,
    flag_kind           BOOLEAN NOT NULL DEFAULT FALSE,
    nl_search           BOOLEAN NOT NULL DEFAULT FALSE,
    updated_at          TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_by          UUID
);

-- subject_id has no foreign key: judgments outlive their subject.
CREATE TABLE ai_judgments (
    id           UUID PRIMARY KEY,
    team_id      UUID NOT NULL
        CONSTRAINT ai_judgments_team_id_fkey REFERENCES teams(id) ON DELETE CASCADE,
    subject_type TEXT NOT NULL
        CONSTRAINT ai_judgments_subject_type_check
        CHECK (subject_type IN ('approval_request', 'feature', 'activity', 'freeze_window', 'scheduled_change')),
    subject_id   UUID NOT NULL,
    kind         TEXT NOT NULL
        CONSTRAINT ai_judgments_kind_check
        CHECK (kind IN ('approval_risk', 'justification', 'flag_kind')),
    status       TEXT NOT NULL
        CONSTRAINT ai_judgments_status_check
        CHECK (status IN ('pending', 'done', 'failed')),
    attempts     INT NOT NULL DEFAULT 0,
    input        JSONB NOT NULL,
    input_hash   TEXT NOT NULL,
    model        TEXT,
    raw_answers  JSONB,
    derived      JSONB,
    input_tokens INT,
    error        TEXT,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    completed_at TIMESTAMPTZ,
    CONSTRAINT ai_judgments_subject_type_subject_id_kind_key
        UNIQUE (subject_type, subject_id, kind)
);

-- Serves the retry sweep.
CREATE INDEX ai_judgments_retry_idx ON ai_judgments (status, created_at);
