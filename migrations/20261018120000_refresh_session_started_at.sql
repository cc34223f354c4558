-- Every token carries the login time of its session, so that a session ends a
-- fixed time after login however often it is refreshed.

ALTER TABLE refresh_tokens
    ADD COLUMN session_started_at TIMESTAMPTZ;

-- The best known login time of an existing family is its first token.
UPDATE refresh_tokens r
SET session_started_at = f.started_at
FROM (
    SELECT family_id, min(created_at) AS started_at
    FROM refresh_tokens
    GROUP BY family_id
) f
WHERE r.family_id = f.family_id;

-- No default: every writer must pass the session's start.
ALTER TABLE refresh_tokens
    ALTER COLUMN session_started_at SET NOT NULL;

ALTER TABLE jwt_tokens
    ADD COLUMN session_started_at TIMESTAMPTZ;

UPDATE jwt_tokens
SET session_started_at = created_at;

ALTER TABLE jwt_tokens
    ALTER COLUMN session_started_at SET NOT NULL;

-- The session released to the tool ends when the approving session ends;
-- NULL while pending, and on approvals given before this column existed.
ALTER TABLE cli_device_authorizations
    ADD COLUMN approver_session_started_at TIMESTAMPTZ;
