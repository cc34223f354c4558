-- Team ownership is enforced by the database too: a client's environment belongs to the
-- client's team, a stage's contexts to the flag's team, and a criterion may only select a
-- variant its flag has.

-- Target of the composite key below.
ALTER TABLE environments
    ADD CONSTRAINT environments_team_id_id_key UNIQUE (team_id, id);

-- Repair clients placed in another team's environment before the key can be added. A team
-- left with no environment of its own gets one.
INSERT INTO environments (id, name, active, team_id, environment_type)
SELECT gen_random_uuid(), 'Default', TRUE, t.team_id, 'Development'
  FROM (SELECT DISTINCT c.team_id
          FROM clients c
          JOIN environments ce ON ce.id = c.environment_id
         WHERE ce.team_id <> c.team_id) AS t
 WHERE NOT EXISTS (SELECT 1 FROM environments e WHERE e.team_id = t.team_id);

-- Prefer the team's active environment with the smallest id, else any with the smallest id.
UPDATE clients c
   SET environment_id = (SELECT e.id
                           FROM environments e
                          WHERE e.team_id = c.team_id
                          ORDER BY e.active DESC, e.id
                          LIMIT 1)
 WHERE EXISTS (SELECT 1
                 FROM environments ce
                WHERE ce.id = c.environment_id
                  AND ce.team_id <> c.team_id);

ALTER TABLE clients
    ADD CONSTRAINT clients_team_environment_fkey
        FOREIGN KEY (team_id, environment_id) REFERENCES environments (team_id, id) ON DELETE RESTRICT;

-- Contexts of a stage must belong to the team of the stage's flag. The messages are
-- recognised by the database error mapping; keep them as they are.
CREATE OR REPLACE FUNCTION validate_feature_stage_context_team_match()
RETURNS trigger
LANGUAGE plpgsql
AS $$
DECLARE
    stage_team UUID;
    context_team UUID;
BEGIN
    SELECT f.team_id INTO stage_team
      FROM features_pipeline_stages s
      JOIN features f ON f.id = s.feature_id
     WHERE s.id = NEW.stage_id;
    SELECT c.team_id INTO context_team FROM contexts c WHERE c.id = NEW.context_id;

    -- team_id is NOT NULL on both tables, so a NULL here means the row is missing.
    IF stage_team IS NULL OR context_team IS NULL THEN
        RAISE EXCEPTION 'feature_stage_contexts references missing stage % or context %',
            NEW.stage_id, NEW.context_id
            USING ERRCODE = '23503';
    END IF;

    IF stage_team <> context_team THEN
        RAISE EXCEPTION 'feature_stage_contexts requires stage % and context % to belong to the same team',
            NEW.stage_id, NEW.context_id
            USING ERRCODE = '23514';
    END IF;

    RETURN NEW;
END;
$$;

CREATE TRIGGER trg_validate_feature_stage_context_team_match
    BEFORE INSERT OR UPDATE OF stage_id, context_id ON feature_stage_contexts
    FOR EACH ROW
    EXECUTE FUNCTION validate_feature_stage_context_team_match();

-- A criterion that names a variant must name one of its flag's variants.
CREATE OR REPLACE FUNCTION validate_feature_stage_criterion_variant_reference()
RETURNS trigger
LANGUAGE plpgsql
AS $$
DECLARE
    stage_feature UUID;
BEGIN
    IF NEW.selected_variant_control IS NULL THEN
        RETURN NEW;
    END IF;

    SELECT s.feature_id INTO stage_feature FROM features_pipeline_stages s WHERE s.id = NEW.stage_id;

    IF stage_feature IS NULL THEN
        RAISE EXCEPTION 'feature_stage_criteria references missing stage %', NEW.stage_id
            USING ERRCODE = '23503';
    END IF;

    IF NOT EXISTS (SELECT 1
                     FROM feature_variants v
                    WHERE v.feature_id = stage_feature
                      AND v.control = NEW.selected_variant_control) THEN
        RAISE EXCEPTION 'feature_stage_criteria selected variant % does not exist for feature %',
            NEW.selected_variant_control, stage_feature
            USING ERRCODE = '23503';
    END IF;

    RETURN NEW;
END;
$$;

CREATE TRIGGER trg_validate_feature_stage_criterion_variant_reference
    BEFORE INSERT OR UPDATE OF stage_id, selected_variant_control ON feature_stage_criteria
    FOR EACH ROW
    EXECUTE FUNCTION validate_feature_stage_criterion_variant_reference();
