-- Change-freeze windows and changes scheduled for a later time.
CREATE TABLE change_freeze_windows (
    id               UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    team_id          UUID NOT NULL,
    name             TEXT NOT NULL,
    environment_id   UUID,
    environment_type TEXT,
    starts_at        TIMESTAMPTZ NOT NULL,
    ends_at          TIMESTAMPTZ NOT NULL,
    timezone         TEXT NOT NULL DEFAULT 'UTC',
    recurrence       TEXT NOT NULL DEFAULT 'NONE',
    reason           TEXT,
    active           BOOLEAN NOT NULL DEFAULT TRUE,
    created_by       UUID,
    created_at       TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at       TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT change_freeze_windows_team_id_fkey
        FOREIGN KEY (team_id) REFERENCES teams (id) ON DELETE CASCADE,
    CONSTRAINT change_freeze_windows_environment_id_fkey
        FOREIGN KEY (environment_id) REFERENCES environments (id) ON DELETE CASCADE,
    CONSTRAINT change_freeze_windows_created_by_fkey
        FOREIGN KEY (created_by) REFERENCES users (id) ON DELETE SET NULL,
    CONSTRAINT change_freeze_windows_recurrence_check CHECK (recurrence IN ('NONE', 'DAILY', 'WEEKLY')),
    CONSTRAINT change_freeze_windows_check CHECK (ends_at > starts_at),
    -- A window covers one environment, every environment of a type, or both.
    CONSTRAINT change_freeze_windows_check1 CHECK (environment_id IS NOT NULL OR environment_type IS NOT NULL)
);

CREATE INDEX idx_change_freeze_windows_team_active ON change_freeze_windows (team_id, active);
CREATE INDEX idx_change_freeze_windows_environment
    ON change_freeze_windows (environment_id)
    WHERE environment_id IS NOT NULL;

CREATE TABLE scheduled_feature_changes (
    id               UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    team_id          UUID NOT NULL,
    feature_id       UUID NOT NULL,
    stage_id         UUID,
    environment_id   UUID,
    action           TEXT NOT NULL,
    requested_status TEXT,
    payload          JSONB NOT NULL DEFAULT '{}',
    reason           TEXT NOT NULL,
    scheduled_at     TIMESTAMPTZ NOT NULL,
    timezone         TEXT NOT NULL DEFAULT 'UTC',
    status           TEXT NOT NULL DEFAULT 'PENDING',
    requested_by     UUID,
    created_at       TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at       TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    executed_at      TIMESTAMPTZ,
    cancelled_at     TIMESTAMPTZ,
    result_message   TEXT,
    failure_message  TEXT,
    CONSTRAINT scheduled_feature_changes_team_id_fkey
        FOREIGN KEY (team_id) REFERENCES teams (id) ON DELETE CASCADE,
    CONSTRAINT scheduled_feature_changes_feature_id_fkey
        FOREIGN KEY (feature_id) REFERENCES features (id) ON DELETE CASCADE,
    CONSTRAINT scheduled_feature_changes_stage_id_fkey
        FOREIGN KEY (stage_id) REFERENCES features_pipeline_stages (id) ON DELETE CASCADE,
    -- A change keeps its history when its environment goes.
    CONSTRAINT scheduled_feature_changes_environment_id_fkey
        FOREIGN KEY (environment_id) REFERENCES environments (id) ON DELETE SET NULL,
    CONSTRAINT scheduled_feature_changes_requested_by_fkey
        FOREIGN KEY (requested_by) REFERENCES users (id) ON DELETE SET NULL,
    CONSTRAINT scheduled_feature_changes_action_check
        CHECK (action IN ('ENABLE_FEATURE', 'DISABLE_FEATURE', 'STAGE_CHANGE', 'ARCHIVE_FEATURE')),
    CONSTRAINT scheduled_feature_changes_status_check
        CHECK (status IN ('PENDING', 'EXECUTING', 'EXECUTED', 'CANCELLED', 'FAILED', 'BLOCKED'))
);

-- The executor scans only pending changes that are due.
CREATE INDEX idx_scheduled_feature_changes_due
    ON scheduled_feature_changes (status, scheduled_at)
    WHERE status = 'PENDING';
CREATE INDEX idx_scheduled_feature_changes_feature
    ON scheduled_feature_changes (feature_id, status, scheduled_at);
