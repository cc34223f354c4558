-- Position of the write-back capture in the activity log. No row is seeded:
-- the first capture starts at its own time, so older activity is never written back.
CREATE TABLE jira_writeback_cursor (
    id              BOOLEAN PRIMARY KEY DEFAULT TRUE
        CONSTRAINT jira_writeback_cursor_id_check CHECK (id),
    last_created_at TIMESTAMPTZ NOT NULL
);
