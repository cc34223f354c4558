-- Give every activity entry a commit-safe position (the writing transaction's id) and
-- the team it belongs to, derived by a trigger whenever the writer leaves it empty.

-- Added without a default first: existing entries must keep a NULL position (they are
-- read by their legacy order), and a column default would stamp them all with this
-- migration's transaction id.
ALTER TABLE activity_log ADD COLUMN tx_id XID8;
ALTER TABLE activity_log ALTER COLUMN tx_id SET DEFAULT pg_current_xact_id();

-- No foreign key: deleting a team must never rewrite or remove audit rows.
ALTER TABLE activity_log ADD COLUMN team_id UUID;

COMMENT ON COLUMN activity_log.tx_id IS
    'Id of the writing transaction: the commit-safe position of the entry; NULL for entries written before positions existed.';
COMMENT ON COLUMN activity_log.team_id IS
    'Team of the entry, NULL for system-wide entries. Deliberately no foreign key, so that deleting a team leaves its audit trail intact.';

-- Resolves the team of an entry from its entity and metadata. Must never raise: it runs
-- inside every activity write, so text is only cast to UUID after it has the UUID shape
-- and metadata that is not a JSON object counts as empty.
CREATE OR REPLACE FUNCTION activity_log_team_id(p_entity_type text, p_entity_id text, p_metadata jsonb)
RETURNS uuid
LANGUAGE plpgsql
STABLE
AS $$
DECLARE
    uuid_shape CONSTANT text := '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$';
    meta jsonb;
    candidate text;
    entity_uuid uuid;
    meta_feature uuid;
    meta_environment uuid;
    found_team uuid;
BEGIN
    IF jsonb_typeof(p_metadata) = 'object' THEN
        meta := p_metadata;
    ELSE
        meta := '{}'::jsonb;
    END IF;

    -- An explicit team in the metadata wins.
    FOREACH candidate IN ARRAY ARRAY[meta ->> 'teamId', meta ->> 'team_id'] LOOP
        IF candidate ~* uuid_shape THEN
            RETURN candidate::uuid;
        END IF;
    END LOOP;

    FOREACH candidate IN ARRAY ARRAY[meta ->> 'feature_id', meta ->> 'featureId'] LOOP
        IF candidate ~* uuid_shape THEN
            meta_feature := candidate::uuid;
            EXIT;
        END IF;
    END LOOP;

    FOREACH candidate IN ARRAY ARRAY[meta ->> 'environment_id', meta ->> 'environmentId'] LOOP
        IF candidate ~* uuid_shape THEN
            meta_environment := candidate::uuid;
            EXIT;
        END IF;
    END LOOP;

    IF p_entity_id ~* uuid_shape THEN
        entity_uuid := p_entity_id::uuid;
    END IF;

    -- A team entry names its team even after the team is gone.
    IF p_entity_type = 'team' AND entity_uuid IS NOT NULL THEN
        RETURN entity_uuid;
    END IF;

    IF p_entity_type = 'feature' AND entity_uuid IS NOT NULL THEN
        SELECT team_id INTO found_team FROM features WHERE id = entity_uuid;
        IF found_team IS NOT NULL THEN
            RETURN found_team;
        END IF;
    END IF;

    IF p_entity_type = 'stage' THEN
        IF meta_feature IS NOT NULL THEN
            SELECT team_id INTO found_team FROM features WHERE id = meta_feature;
            IF found_team IS NOT NULL THEN
                RETURN found_team;
            END IF;
        END IF;
        IF entity_uuid IS NOT NULL THEN
            SELECT f.team_id INTO found_team
            FROM features_pipeline_stages s
            JOIN features f ON f.id = s.feature_id
            WHERE s.id = entity_uuid;
            IF found_team IS NOT NULL THEN
                RETURN found_team;
            END IF;
        END IF;
        IF meta_environment IS NOT NULL THEN
            SELECT team_id INTO found_team FROM environments WHERE id = meta_environment;
            IF found_team IS NOT NULL THEN
                RETURN found_team;
            END IF;
        END IF;
    END IF;

    IF entity_uuid IS NOT NULL THEN
        CASE p_entity_type
            WHEN 'environment' THEN
                SELECT team_id INTO found_team FROM environments WHERE id = entity_uuid;
            WHEN 'client' THEN
                SELECT team_id INTO found_team FROM clients WHERE id = entity_uuid;
            WHEN 'pipeline' THEN
                SELECT team_id INTO found_team FROM pipelines WHERE id = entity_uuid;
            ELSE
                found_team := NULL;
        END CASE;
        IF found_team IS NOT NULL THEN
            RETURN found_team;
        END IF;
    END IF;

    -- Any other entity: fall back to the flag, then the environment, named in the metadata.
    IF meta_feature IS NOT NULL THEN
        SELECT team_id INTO found_team FROM features WHERE id = meta_feature;
        IF found_team IS NOT NULL THEN
            RETURN found_team;
        END IF;
    END IF;
    IF meta_environment IS NOT NULL THEN
        SELECT team_id INTO found_team FROM environments WHERE id = meta_environment;
        IF found_team IS NOT NULL THEN
            RETURN found_team;
        END IF;
    END IF;

    -- System-wide entry (users, SSO and the like).
    RETURN NULL;
END;
$$;

COMMENT ON FUNCTION activity_log_team_id(text, text, jsonb) IS
    'Team of an activity entry, resolved from its metadata and entity; NULL for system-wide entries. Never raises on malformed input.';

CREATE OR REPLACE FUNCTION activity_log_set_team_id()
RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    NEW.team_id := activity_log_team_id(NEW.entity_type, NEW.entity_id, NEW.metadata);
    RETURN NEW;
END;
$$;

-- Fires only when the writer left team_id empty: a writer's own value is kept.
CREATE TRIGGER activity_log_team_id_trg
    BEFORE INSERT ON activity_log
    FOR EACH ROW
    WHEN (NEW.team_id IS NULL)
    EXECUTE FUNCTION activity_log_set_team_id();

-- Only team_id is written, so no export position (tx_id, created_at) moves; entries that
-- resolve to no team are not rewritten at all.
UPDATE activity_log AS entry
SET team_id = resolved.team_id
FROM (
    SELECT id, activity_log_team_id(entity_type, entity_id, metadata) AS team_id
    FROM activity_log
    WHERE team_id IS NULL
) AS resolved
WHERE entry.id = resolved.id
  AND resolved.team_id IS NOT NULL;

CREATE INDEX activity_log_tx_id_idx ON activity_log (tx_id, id) WHERE tx_id IS NOT NULL;
CREATE INDEX idx_activity_log_team_time ON activity_log (team_id, created_at DESC);
