-- Evaluations carry the environment as the caller sent it (text). Resolve it once, at write
-- time, to a real environment reference that readers can join and filter on.
ALTER TABLE feature_evaluations ADD COLUMN environment_ref_id UUID;

COMMENT ON COLUMN feature_evaluations.environment_ref_id IS
    'canonical environment of the evaluation, resolved by trigger from environment_id or the client';

-- The writer's value is never trusted. A UUID-shaped environment_id names the environment
-- directly; anything else falls back to the client's environment. A well-formed id of no
-- environment stays unresolved instead of failing the insert, so one bad event cannot fail
-- a whole ingest batch.
CREATE OR REPLACE FUNCTION sync_feature_evaluations_environment_ref_id()
RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    NEW.environment_ref_id := NULL;

    IF NEW.environment_id ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$' THEN
        NEW.environment_ref_id := (SELECT e.id FROM environments e WHERE e.id = NEW.environment_id::uuid);
    ELSIF NEW.client_id IS NOT NULL THEN
        NEW.environment_ref_id := (SELECT c.environment_id FROM clients c WHERE c.id = NEW.client_id);
    END IF;

    RETURN NEW;
END;
$$;

COMMENT ON FUNCTION sync_feature_evaluations_environment_ref_id() IS
    'sets feature_evaluations.environment_ref_id from a UUID-shaped environment_id naming an existing environment, else from the client';

-- Existing rows by the same rule. The cast sits inside CASE so that it only ever sees
-- UUID-shaped text, whatever order the planner evaluates the conditions in.
UPDATE feature_evaluations AS fe
   SET environment_ref_id = e.id
  FROM environments AS e
 WHERE e.id = CASE
                  WHEN fe.environment_id ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$'
                  THEN fe.environment_id::uuid
              END;

UPDATE feature_evaluations AS fe
   SET environment_ref_id = c.environment_id
  FROM clients AS c
 WHERE c.id = fe.client_id
   AND fe.environment_id !~* '^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$';

-- Deleting an environment keeps its evaluations; only the reference goes.
ALTER TABLE feature_evaluations
    ADD CONSTRAINT feature_evaluations_environment_ref_id_fkey
        FOREIGN KEY (environment_ref_id) REFERENCES environments (id) ON DELETE SET NULL;

CREATE TRIGGER trg_feature_evaluations_environment_ref_id
    BEFORE INSERT OR UPDATE OF environment_id, client_id ON feature_evaluations
    FOR EACH ROW
    EXECUTE FUNCTION sync_feature_evaluations_environment_ref_id();

CREATE INDEX idx_feature_evaluations_environment_ref_id
    ON feature_evaluations (environment_ref_id);
CREATE INDEX idx_feature_evaluations_feature_env_ref_time
    ON feature_evaluations (feature_key, environment_ref_id, evaluated_at DESC);
