-- Per-flag counts of each ten minutes (slots starting at :00, :10, ... :50 of every hour), keyed
-- like the minutes: a window's edge hours then read six rows per key at most, instead of up to
-- sixty minutes each, around the minutes of its two edge ten-minute slots.
--
-- The table is kept like the hours, by triggers of its own. Triggers of one event fire in the
-- order of their names, and each name here extends the hours' trigger of the same event, so every
-- writer takes the roll-up tables in one order: the minutes and the users of environments and
-- flags, then the hours and the roll-ups of every flag together, then these ten minutes, then the
-- summary users. Recounts start from the minutes, which the first trigger has just counted again
-- from the records.
--
-- Writers wait while this runs: the lock is held until the table is filled and its triggers
-- exist, so no record is counted twice or missed.
LOCK TABLE feature_evaluations IN SHARE ROW EXCLUSIVE MODE;

CREATE TABLE feature_evaluation_ten_minutes (
    ten_minutes            TIMESTAMPTZ NOT NULL,
    feature_key            VARCHAR     NOT NULL,
    environment_id         VARCHAR     NOT NULL,
    environment_ref_id     UUID,
    client_id              UUID        NOT NULL,
    total_evaluations      BIGINT      NOT NULL,
    successful_evaluations BIGINT      NOT NULL,
    cached_evaluations     BIGINT      NOT NULL,
    last_evaluated_at      TIMESTAMPTZ NOT NULL
);
CREATE UNIQUE INDEX feature_evaluation_ten_minutes_key ON feature_evaluation_ten_minutes
    (ten_minutes, feature_key, environment_id, environment_ref_id, client_id) NULLS NOT DISTINCT;

-- The ten minutes of an instant counted from the epoch, whatever the session's time zone; as the
-- epoch starts an hour, the slots start at :00, :10, ... of each hour.
CREATE FUNCTION feature_evaluation_ten_minutes(at TIMESTAMPTZ) RETURNS TIMESTAMPTZ
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN date_bin('10 minutes', at, TIMESTAMPTZ '1970-01-01 00:00:00+00');

-- Rows are added in key order, as the minutes are.
CREATE FUNCTION roll_up_inserted_feature_evaluation_ten_minutes() RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    INSERT INTO feature_evaluation_ten_minutes AS t
           (ten_minutes, feature_key, environment_id, environment_ref_id, client_id,
            total_evaluations, successful_evaluations, cached_evaluations, last_evaluated_at)
    SELECT feature_evaluation_ten_minutes(evaluated_at), feature_key, environment_id,
           environment_ref_id, client_id, count(*),
           count(*) FILTER (WHERE evaluation_success), count(*) FILTER (WHERE prior_assignment),
           max(evaluated_at)
      FROM inserted_rows
     GROUP BY 1, 2, 3, 4, 5
     ORDER BY 1, 2, 3, 4, 5
    ON CONFLICT (ten_minutes, feature_key, environment_id, environment_ref_id, client_id)
    DO UPDATE
       SET total_evaluations = t.total_evaluations + EXCLUDED.total_evaluations,
           successful_evaluations = t.successful_evaluations + EXCLUDED.successful_evaluations,
           cached_evaluations = t.cached_evaluations + EXCLUDED.cached_evaluations,
           last_evaluated_at = GREATEST(t.last_evaluated_at, EXCLUDED.last_evaluated_at);
    RETURN NULL;
END;
$$;

-- The slots a changed or deleted record counted in, counted again from their minutes (which the
-- minutes' trigger recounted from the records), in key order. The lock keeps writers out until
-- this transaction ends, as for the minutes.
CREATE FUNCTION recount_feature_evaluation_ten_minutes() RETURNS trigger
LANGUAGE plpgsql
AS $$
DECLARE
    touched TEXT := CASE TG_OP
        WHEN 'DELETE' THEN 'SELECT * FROM old_rows'
        ELSE 'SELECT * FROM old_rows UNION ALL SELECT * FROM new_rows' END;
    -- The ten-minute keys of the changed records.
    touched_slots TEXT := format(
        'SELECT DISTINCT feature_evaluation_ten_minutes(evaluated_at) AS ten_minutes, '
        'feature_key, environment_id, environment_ref_id, client_id FROM (%s) t', touched);
BEGIN
    LOCK TABLE feature_evaluation_ten_minutes IN SHARE ROW EXCLUSIVE MODE;

    EXECUTE format($sql$
        DELETE FROM feature_evaluation_ten_minutes s
         USING (%s) k
         WHERE s.ten_minutes = k.ten_minutes AND s.feature_key = k.feature_key
           AND s.environment_id = k.environment_id
           AND s.environment_ref_id IS NOT DISTINCT FROM k.environment_ref_id
           AND s.client_id = k.client_id$sql$, touched_slots);
    EXECUTE format($sql$
        INSERT INTO feature_evaluation_ten_minutes
               (ten_minutes, feature_key, environment_id, environment_ref_id, client_id,
                total_evaluations, successful_evaluations, cached_evaluations, last_evaluated_at)
        SELECT k.ten_minutes, k.feature_key, k.environment_id, k.environment_ref_id, k.client_id,
               sum(m.total_evaluations), sum(m.successful_evaluations),
               sum(m.cached_evaluations), max(m.last_evaluated_at)
          FROM (%s) k
          JOIN feature_evaluation_minutes m
            ON m.minute >= k.ten_minutes AND m.minute < k.ten_minutes + INTERVAL '10 minutes'
           AND m.feature_key = k.feature_key AND m.environment_id = k.environment_id
           AND m.environment_ref_id IS NOT DISTINCT FROM k.environment_ref_id
           AND m.client_id = k.client_id
         GROUP BY 1, 2, 3, 4, 5
         ORDER BY 1, 2, 3, 4, 5$sql$, touched_slots);
    RETURN NULL;
END;
$$;

CREATE FUNCTION empty_feature_evaluation_ten_minutes() RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    TRUNCATE feature_evaluation_ten_minutes;
    RETURN NULL;
END;
$$;

-- Each name extends the name of the hours' trigger of the same event, so it fires after it and
-- before the summary users' ("..._users_...").
CREATE TRIGGER trg_feature_evaluations_roll_up_inserted_ten_minutes
    AFTER INSERT ON feature_evaluations
    REFERENCING NEW TABLE AS inserted_rows
    FOR EACH STATEMENT EXECUTE FUNCTION roll_up_inserted_feature_evaluation_ten_minutes();
CREATE TRIGGER trg_feature_evaluations_recount_updated_ten_minutes
    AFTER UPDATE ON feature_evaluations
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION recount_feature_evaluation_ten_minutes();
CREATE TRIGGER trg_feature_evaluations_recount_deleted_ten_minutes
    AFTER DELETE ON feature_evaluations
    REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION recount_feature_evaluation_ten_minutes();
CREATE TRIGGER trg_feature_evaluations_empty_rollups_ten_minutes
    AFTER TRUNCATE ON feature_evaluations
    FOR EACH STATEMENT EXECUTE FUNCTION empty_feature_evaluation_ten_minutes();

-- What is stored, from the minutes that the records already fill.
INSERT INTO feature_evaluation_ten_minutes
       (ten_minutes, feature_key, environment_id, environment_ref_id, client_id,
        total_evaluations, successful_evaluations, cached_evaluations, last_evaluated_at)
SELECT feature_evaluation_ten_minutes(minute), feature_key, environment_id, environment_ref_id,
       client_id, sum(total_evaluations), sum(successful_evaluations), sum(cached_evaluations),
       max(last_evaluated_at)
  FROM feature_evaluation_minutes
 GROUP BY 1, 2, 3, 4, 5;
