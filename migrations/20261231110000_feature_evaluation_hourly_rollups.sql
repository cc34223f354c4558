-- Coarser roll-ups beside the per-minute counts, so that a long window reads a row per hour
-- instead of one per minute, and figures that do not name a flag need not read one row per
-- flag:
--
--   feature_evaluation_hours              the counts of each hour, keyed like the minutes;
--   feature_evaluation_environment_minutes
--   feature_evaluation_environment_hours  the counts of each minute and of each hour per
--                                         environment (as reported and as resolved) and client,
--                                         every flag together.
--
-- They are kept like the minutes, by triggers of their own that fire after those of the minutes
-- (triggers of one event fire in the order of their names), so that every writer takes the
-- roll-up tables in one order: the minutes and users first, these after them. Recounts start
-- from the minutes, which the earlier trigger has just counted again from the records.
--
-- Writers wait while this runs: the lock is held until the new roll-ups are filled and their
-- triggers exist, so no record is counted twice or missed.
LOCK TABLE feature_evaluations IN SHARE ROW EXCLUSIVE MODE;

CREATE TABLE feature_evaluation_hours (
    hour                   TIMESTAMPTZ NOT NULL,
    feature_key            VARCHAR     NOT NULL,
    environment_id         VARCHAR     NOT NULL,
    environment_ref_id     UUID,
    client_id              UUID        NOT NULL,
    total_evaluations      BIGINT      NOT NULL,
    successful_evaluations BIGINT      NOT NULL,
    cached_evaluations     BIGINT      NOT NULL,
    last_evaluated_at      TIMESTAMPTZ NOT NULL
);
CREATE UNIQUE INDEX feature_evaluation_hours_key ON feature_evaluation_hours
    (hour, feature_key, environment_id, environment_ref_id, client_id) NULLS NOT DISTINCT;

CREATE TABLE feature_evaluation_environment_minutes (
    minute                 TIMESTAMPTZ NOT NULL,
    environment_id         VARCHAR     NOT NULL,
    environment_ref_id     UUID,
    client_id              UUID        NOT NULL,
    total_evaluations      BIGINT      NOT NULL,
    successful_evaluations BIGINT      NOT NULL,
    cached_evaluations     BIGINT      NOT NULL,
    last_evaluated_at      TIMESTAMPTZ NOT NULL
);
CREATE UNIQUE INDEX feature_evaluation_environment_minutes_key
    ON feature_evaluation_environment_minutes
    (minute, environment_id, environment_ref_id, client_id) NULLS NOT DISTINCT;

CREATE TABLE feature_evaluation_environment_hours (
    hour                   TIMESTAMPTZ NOT NULL,
    environment_id         VARCHAR     NOT NULL,
    environment_ref_id     UUID,
    client_id              UUID        NOT NULL,
    total_evaluations      BIGINT      NOT NULL,
    successful_evaluations BIGINT      NOT NULL,
    cached_evaluations     BIGINT      NOT NULL,
    last_evaluated_at      TIMESTAMPTZ NOT NULL
);
CREATE UNIQUE INDEX feature_evaluation_environment_hours_key
    ON feature_evaluation_environment_hours
    (hour, environment_id, environment_ref_id, client_id) NULLS NOT DISTINCT;

-- The hour of an instant counted from the epoch, whatever the session's time zone.
CREATE FUNCTION feature_evaluation_hour(at TIMESTAMPTZ) RETURNS TIMESTAMPTZ
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN date_bin('1 hour', at, TIMESTAMPTZ '1970-01-01 00:00:00+00');

-- Rows are added in key order, table after table, as the minutes are.
CREATE FUNCTION roll_up_inserted_feature_evaluation_hours() RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    INSERT INTO feature_evaluation_hours AS h
           (hour, feature_key, environment_id, environment_ref_id, client_id,
            total_evaluations, successful_evaluations, cached_evaluations, last_evaluated_at)
    SELECT feature_evaluation_hour(evaluated_at), feature_key, environment_id,
           environment_ref_id, client_id, count(*),
           count(*) FILTER (WHERE evaluation_success), count(*) FILTER (WHERE prior_assignment),
           max(evaluated_at)
      FROM inserted_rows
     GROUP BY 1, 2, 3, 4, 5
     ORDER BY 1, 2, 3, 4, 5
    ON CONFLICT (hour, feature_key, environment_id, environment_ref_id, client_id) DO UPDATE
       SET total_evaluations = h.total_evaluations + EXCLUDED.total_evaluations,
           successful_evaluations = h.successful_evaluations + EXCLUDED.successful_evaluations,
           cached_evaluations = h.cached_evaluations + EXCLUDED.cached_evaluations,
           last_evaluated_at = GREATEST(h.last_evaluated_at, EXCLUDED.last_evaluated_at);

    INSERT INTO feature_evaluation_environment_minutes AS m
           (minute, environment_id, environment_ref_id, client_id,
            total_evaluations, successful_evaluations, cached_evaluations, last_evaluated_at)
    SELECT feature_evaluation_minute(evaluated_at), environment_id, environment_ref_id,
           client_id, count(*), count(*) FILTER (WHERE evaluation_success),
           count(*) FILTER (WHERE prior_assignment), max(evaluated_at)
      FROM inserted_rows
     GROUP BY 1, 2, 3, 4
     ORDER BY 1, 2, 3, 4
    ON CONFLICT (minute, environment_id, environment_ref_id, client_id) DO UPDATE
       SET total_evaluations = m.total_evaluations + EXCLUDED.total_evaluations,
           successful_evaluations = m.successful_evaluations + EXCLUDED.successful_evaluations,
           cached_evaluations = m.cached_evaluations + EXCLUDED.cached_evaluations,
           last_evaluated_at = GREATEST(m.last_evaluated_at, EXCLUDED.last_evaluated_at);

    INSERT INTO feature_evaluation_environment_hours AS h
           (hour, environment_id, environment_ref_id, client_id,
            total_evaluations, successful_evaluations, cached_evaluations, last_evaluated_at)
    SELECT feature_evaluation_hour(evaluated_at), environment_id, environment_ref_id,
           client_id, count(*), count(*) FILTER (WHERE evaluation_success),
           count(*) FILTER (WHERE prior_assignment), max(evaluated_at)
      FROM inserted_rows
     GROUP BY 1, 2, 3, 4
     ORDER BY 1, 2, 3, 4
    ON CONFLICT (hour, environment_id, environment_ref_id, client_id) DO UPDATE
       SET total_evaluations = h.total_evaluations + EXCLUDED.total_evaluations,
           successful_evaluations = h.successful_evaluations + EXCLUDED.successful_evaluations,
           cached_evaluations = h.cached_evaluations + EXCLUDED.cached_evaluations,
           last_evaluated_at = GREATEST(h.last_evaluated_at, EXCLUDED.last_evaluated_at);
    RETURN NULL;
END;
$$;

-- The rows a changed or deleted record counted in, counted again from the minutes (which the
-- trigger before this one recounted from the records): the hours from the minutes of their
-- hour, the environment minutes from the minutes of every flag, the environment hours from the
-- environment minutes. The lock keeps writers out until this transaction ends, as for the
-- minutes.
CREATE FUNCTION recount_feature_evaluation_hours() RETURNS trigger
LANGUAGE plpgsql
AS $$
DECLARE
    touched TEXT := CASE TG_OP
        WHEN 'DELETE' THEN 'SELECT * FROM old_rows'
        ELSE 'SELECT * FROM old_rows UNION ALL SELECT * FROM new_rows' END;
    -- The minutes' keys of the changed records.
    touched_minutes TEXT := format(
        'SELECT DISTINCT feature_evaluation_minute(evaluated_at) AS minute, feature_key, '
        'environment_id, environment_ref_id, client_id FROM (%s) t', touched);
BEGIN
    LOCK TABLE feature_evaluation_hours, feature_evaluation_environment_minutes,
               feature_evaluation_environment_hours IN SHARE ROW EXCLUSIVE MODE;

    EXECUTE format($sql$
        DELETE FROM feature_evaluation_hours h
         USING (SELECT DISTINCT feature_evaluation_hour(minute) AS hour, feature_key,
                       environment_id, environment_ref_id, client_id FROM (%s) t) k
         WHERE h.hour = k.hour AND h.feature_key = k.feature_key
           AND h.environment_id = k.environment_id
           AND h.environment_ref_id IS NOT DISTINCT FROM k.environment_ref_id
           AND h.client_id = k.client_id$sql$, touched_minutes);
    EXECUTE format($sql$
        INSERT INTO feature_evaluation_hours
               (hour, feature_key, environment_id, environment_ref_id, client_id,
                total_evaluations, successful_evaluations, cached_evaluations, last_evaluated_at)
        SELECT k.hour, k.feature_key, k.environment_id, k.environment_ref_id, k.client_id,
               sum(m.total_evaluations), sum(m.successful_evaluations),
               sum(m.cached_evaluations), max(m.last_evaluated_at)
          FROM (SELECT DISTINCT feature_evaluation_hour(minute) AS hour, feature_key,
                       environment_id, environment_ref_id, client_id FROM (%s) t) k
          JOIN feature_evaluation_minutes m
            ON m.minute >= k.hour AND m.minute < k.hour + INTERVAL '1 hour'
           AND m.feature_key = k.feature_key AND m.environment_id = k.environment_id
           AND m.environment_ref_id IS NOT DISTINCT FROM k.environment_ref_id
           AND m.client_id = k.client_id
         GROUP BY 1, 2, 3, 4, 5$sql$, touched_minutes);

    EXECUTE format($sql$
        DELETE FROM feature_evaluation_environment_minutes e
         USING (SELECT DISTINCT minute, environment_id, environment_ref_id, client_id
                  FROM (%s) t) k
         WHERE e.minute = k.minute AND e.environment_id = k.environment_id
           AND e.environment_ref_id IS NOT DISTINCT FROM k.environment_ref_id
           AND e.client_id = k.client_id$sql$, touched_minutes);
    EXECUTE format($sql$
        INSERT INTO feature_evaluation_environment_minutes
               (minute, environment_id, environment_ref_id, client_id,
                total_evaluations, successful_evaluations, cached_evaluations, last_evaluated_at)
        SELECT k.minute, k.environment_id, k.environment_ref_id, k.client_id,
               sum(m.total_evaluations), sum(m.successful_evaluations),
               sum(m.cached_evaluations), max(m.last_evaluated_at)
          FROM (SELECT DISTINCT minute, environment_id, environment_ref_id, client_id
                  FROM (%s) t) k
          JOIN feature_evaluation_minutes m
            ON m.minute = k.minute AND m.environment_id = k.environment_id
           AND m.environment_ref_id IS NOT DISTINCT FROM k.environment_ref_id
           AND m.client_id = k.client_id
         GROUP BY 1, 2, 3, 4$sql$, touched_minutes);

    EXECUTE format($sql$
        DELETE FROM feature_evaluation_environment_hours e
         USING (SELECT DISTINCT feature_evaluation_hour(minute) AS hour, environment_id,
                       environment_ref_id, client_id FROM (%s) t) k
         WHERE e.hour = k.hour AND e.environment_id = k.environment_id
           AND e.environment_ref_id IS NOT DISTINCT FROM k.environment_ref_id
           AND e.client_id = k.client_id$sql$, touched_minutes);
    EXECUTE format($sql$
        INSERT INTO feature_evaluation_environment_hours
               (hour, environment_id, environment_ref_id, client_id,
                total_evaluations, successful_evaluations, cached_evaluations, last_evaluated_at)
        SELECT k.hour, k.environment_id, k.environment_ref_id, k.client_id,
               sum(m.total_evaluations), sum(m.successful_evaluations),
               sum(m.cached_evaluations), max(m.last_evaluated_at)
          FROM (SELECT DISTINCT feature_evaluation_hour(minute) AS hour, environment_id,
                       environment_ref_id, client_id FROM (%s) t) k
          JOIN feature_evaluation_environment_minutes m
            ON m.minute >= k.hour AND m.minute < k.hour + INTERVAL '1 hour'
           AND m.environment_id = k.environment_id
           AND m.environment_ref_id IS NOT DISTINCT FROM k.environment_ref_id
           AND m.client_id = k.client_id
         GROUP BY 1, 2, 3, 4$sql$, touched_minutes);
    RETURN NULL;
END;
$$;

CREATE FUNCTION empty_feature_evaluation_hours() RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    TRUNCATE feature_evaluation_hours, feature_evaluation_environment_minutes,
             feature_evaluation_environment_hours;
    RETURN NULL;
END;
$$;

-- Each name extends the name of the minutes' trigger of the same event, so it fires after it.
CREATE TRIGGER trg_feature_evaluations_roll_up_inserted_hours
    AFTER INSERT ON feature_evaluations
    REFERENCING NEW TABLE AS inserted_rows
    FOR EACH STATEMENT EXECUTE FUNCTION roll_up_inserted_feature_evaluation_hours();
CREATE TRIGGER trg_feature_evaluations_recount_updated_hours
    AFTER UPDATE ON feature_evaluations
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION recount_feature_evaluation_hours();
CREATE TRIGGER trg_feature_evaluations_recount_deleted_hours
    AFTER DELETE ON feature_evaluations
    REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION recount_feature_evaluation_hours();
CREATE TRIGGER trg_feature_evaluations_empty_rollups_hours
    AFTER TRUNCATE ON feature_evaluations
    FOR EACH STATEMENT EXECUTE FUNCTION empty_feature_evaluation_hours();

-- What is stored, from the minutes that the records already fill.
INSERT INTO feature_evaluation_hours
       (hour, feature_key, environment_id, environment_ref_id, client_id,
        total_evaluations, successful_evaluations, cached_evaluations, last_evaluated_at)
SELECT feature_evaluation_hour(minute), feature_key, environment_id, environment_ref_id,
       client_id, sum(total_evaluations), sum(successful_evaluations), sum(cached_evaluations),
       max(last_evaluated_at)
  FROM feature_evaluation_minutes
 GROUP BY 1, 2, 3, 4, 5;

INSERT INTO feature_evaluation_environment_minutes
       (minute, environment_id, environment_ref_id, client_id,
        total_evaluations, successful_evaluations, cached_evaluations, last_evaluated_at)
SELECT minute, environment_id, environment_ref_id, client_id, sum(total_evaluations),
       sum(successful_evaluations), sum(cached_evaluations), max(last_evaluated_at)
  FROM feature_evaluation_minutes
 GROUP BY 1, 2, 3, 4;

INSERT INTO feature_evaluation_environment_hours
       (hour, environment_id, environment_ref_id, client_id,
        total_evaluations, successful_evaluations, cached_evaluations, last_evaluated_at)
SELECT feature_evaluation_hour(minute), environment_id, environment_ref_id, client_id,
       sum(total_evaluations), sum(successful_evaluations), sum(cached_evaluations),
       max(last_evaluated_at)
  FROM feature_evaluation_minutes
 GROUP BY 1, 2, 3, 4;
