-- Resolve the team of activity entries for every team-owned entity type, then give a team
-- to earlier entries that could not be resolved before.

-- Must never raise: it runs inside every activity write, so text is only cast to UUID
-- after it has the UUID shape and metadata that is not a JSON object counts as empty.
-- A lookup that finds no row (entity deleted since) falls through to the next rule.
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
            WHEN 'system_client' THEN
                SELECT team_id INTO found_team FROM system_clients WHERE id = entity_uuid;
            WHEN 'context' THEN
                SELECT team_id INTO found_team FROM contexts WHERE id = entity_uuid;
            WHEN 'approval_policy' THEN
                SELECT team_id INTO found_team FROM approval_policies WHERE id = entity_uuid;
            WHEN 'rollout_template' THEN
                -- System templates have no team and fall through.
                SELECT team_id INTO found_team FROM rollout_templates WHERE id = entity_uuid;
            WHEN 'freeze_window' THEN
                SELECT team_id INTO found_team FROM change_freeze_windows WHERE id = entity_uuid;
            WHEN 'scheduled_change' THEN
                SELECT team_id INTO found_team FROM scheduled_feature_changes WHERE id = entity_uuid;
            WHEN 'code_ref_repository' THEN
                SELECT team_id INTO found_team FROM code_ref_repositories WHERE id = entity_uuid;
            WHEN 'jira_integration' THEN
                SELECT team_id INTO found_team FROM jira_integrations WHERE id = entity_uuid;
            WHEN 'rule_group' THEN
                SELECT f.team_id INTO found_team
                FROM rule_groups g
                JOIN feature_stage_criteria c ON c.id = g.criteria_id
                JOIN features_pipeline_stages s ON s.id = c.stage_id
                JOIN features f ON f.id = s.feature_id
                WHERE g.id = entity_uuid;
            ELSE
                found_team := NULL;
        END CASE;
        IF found_team IS NOT NULL THEN
            RETURN found_team;
        END IF;
    END IF;

    -- Relays are keyed by their node key, not by a UUID.
    IF p_entity_type = 'edge_relay' AND p_entity_id <> '' THEN
        SELECT team_id INTO found_team FROM edge_relays WHERE node_key = p_entity_id;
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

-- Entries of the newly covered entity types that are still without a team. Only team_id
-- is written, so no export position (tx_id, created_at) moves.
UPDATE activity_log AS entry
SET team_id = resolved.team_id
FROM (
    SELECT id, activity_log_team_id(entity_type, entity_id, metadata) AS team_id
    FROM activity_log
    WHERE team_id IS NULL
      AND entity_type IN ('system_client', 'context', 'rule_group', 'approval_policy',
                          'rollout_template', 'freeze_window', 'scheduled_change',
                          'code_ref_repository', 'edge_relay', 'jira_integration')
) AS resolved
WHERE entry.id = resolved.id
  AND resolved.team_id IS NOT NULL;

-- Updates of a policy that has since been deleted resolve to nothing; a policy never
-- changes team, so they take the team of the policy's earliest creation or deletion entry.
UPDATE activity_log AS entry
SET team_id = known.team_id
FROM (
    SELECT DISTINCT ON (entity_id) entity_id, team_id
    FROM activity_log
    WHERE activity_type IN ('approval_policy_created', 'approval_policy_deleted')
      AND team_id IS NOT NULL
    ORDER BY entity_id, created_at, id
) AS known
WHERE entry.activity_type = 'approval_policy_updated'
  AND entry.entity_type = 'approval_policy'
  AND entry.team_id IS NULL
  AND entry.entity_id = known.entity_id;
