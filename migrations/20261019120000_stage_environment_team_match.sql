-- Keep flag stages and pipeline stages inside one team: a stage may only point at an
-- environment of the team that owns its flag or pipeline. Rows written before these
-- triggers existed are left as they are.

CREATE OR REPLACE FUNCTION validate_feature_stage_environment_team_match()
RETURNS trigger
LANGUAGE plpgsql
AS $$
DECLARE
    feature_team UUID;
    environment_team UUID;
BEGIN
    SELECT team_id INTO feature_team FROM features WHERE id = NEW.feature_id;
    SELECT team_id INTO environment_team FROM environments WHERE id = NEW.environment_id;

    -- team_id is NOT NULL on both tables, so a NULL here means the row is missing.
    IF feature_team IS NULL OR environment_team IS NULL THEN
        RAISE EXCEPTION 'features_pipeline_stages references missing feature % or environment %',
            NEW.feature_id, NEW.environment_id
            USING ERRCODE = '23503';
    END IF;

    IF feature_team <> environment_team THEN
        RAISE EXCEPTION 'features_pipeline_stages requires feature % and environment % to belong to the same team',
            NEW.feature_id, NEW.environment_id
            USING ERRCODE = '23514';
    END IF;

    RETURN NEW;
END;
$$;

CREATE TRIGGER trg_validate_feature_stage_environment_team_match
    BEFORE INSERT OR UPDATE OF feature_id, environment_id ON features_pipeline_stages
    FOR EACH ROW
    EXECUTE FUNCTION validate_feature_stage_environment_team_match();

CREATE OR REPLACE FUNCTION validate_pipeline_stage_environment_team_match()
RETURNS trigger
LANGUAGE plpgsql
AS $$
DECLARE
    pipeline_team UUID;
    environment_team UUID;
BEGIN
    SELECT team_id INTO pipeline_team FROM pipelines WHERE id = NEW.pipeline_id;
    SELECT team_id INTO environment_team FROM environments WHERE id = NEW.environment_id;

    IF pipeline_team IS NULL OR environment_team IS NULL THEN
        RAISE EXCEPTION 'pipeline_stages references missing pipeline % or environment %',
            NEW.pipeline_id, NEW.environment_id
            USING ERRCODE = '23503';
    END IF;

    IF pipeline_team <> environment_team THEN
        RAISE EXCEPTION 'pipeline_stages requires pipeline % and environment % to belong to the same team',
            NEW.pipeline_id, NEW.environment_id
            USING ERRCODE = '23514';
    END IF;

    RETURN NEW;
END;
$$;

CREATE TRIGGER trg_validate_pipeline_stage_environment_team_match
    BEFORE INSERT OR UPDATE OF pipeline_id, environment_id ON pipeline_stages
    FOR EACH ROW
    EXECUTE FUNCTION validate_pipeline_stage_environment_team_match();
