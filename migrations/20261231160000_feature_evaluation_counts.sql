-- Evaluations that the server answered itself over the remote-evaluation endpoints are counted in
-- memory and stored in batches, never as one record each:
--
--   feature_evaluation_counts   how many evaluations of a flag (by key) one client made in one
--                               environment within one second, and how many of them succeeded;
--                               a row per batch that counted any (a second split between two
--                               batches has two rows). They carry no user: a provider's
--                               targeting key is not kept.
--
-- The dashboards' figures are the records and these counts together. The counts enter the same
-- roll-ups as the records, by a trigger of their own, and where a changed or deleted record has
-- the roll-ups of its keys recounted from the records, a trigger that fires after that recount
-- (triggers of one event fire in the order of their names) adds these counts of the same keys
-- back to the minutes before the coarser roll-ups are recounted from them. A read of a window
-- takes the counts of its two edge minutes by their second, as it takes the records of those
-- minutes by their instant.
--
-- The environment reference is resolved when a batch is stored, as a record's is: the environment
-- the caller's key was for, none when it is gone by then. No foreign key holds it: a deleted
-- environment's counts keep a reference that no longer joins, which reads as the cleared one does.
CREATE TABLE feature_evaluation_counts (
    evaluated_at           TIMESTAMPTZ NOT NULL,
    feature_key            VARCHAR     NOT NULL,
    environment_id         VARCHAR     NOT NULL,
    environment_ref_id     UUID,
    client_id              UUID        NOT NULL,
    total_evaluations      BIGINT      NOT NULL,
    successful_evaluations BIGINT      NOT NULL,
    last_evaluated_at      TIMESTAMPTZ NOT NULL,
    CONSTRAINT feature_evaluation_counts_counted
        CHECK (total_evaluations > 0 AND successful_evaluations BETWEEN 0 AND total_evaluations),
    CONSTRAINT feature_evaluation_counts_second
        CHECK (evaluated_at = date_bin('1 second', evaluated_at, TIMESTAMPTZ '1970-01-01 00:00:00+00')
               AND last_evaluated_at >= evaluated_at
               AND last_evaluated_at < evaluated_at + INTERVAL '1 second')
);
CREATE INDEX feature_evaluation_counts_at ON feature_evaluation_counts (evaluated_at);
CREATE INDEX feature_evaluation_counts_key ON feature_evaluation_counts
    (feature_key, environment_id, client_id, evaluated_at);

-- The counts of a stored batch into every roll-up of counts, table after table in the order the
-- records' triggers take them (the minutes, the hours, every flag's minutes and hours, the ten
-- minutes), each in key order, so that a batch and a writer of records cannot deadlock. They
-- name no user, so the users' roll-ups are left as they are.
CREATE FUNCTION roll_up_counted_feature_evaluations() RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    INSERT INTO feature_evaluation_minutes AS m
           (minute, feature_key, environment_id, environment_ref_id, client_id,
            total_evaluations, successful_evaluations, cached_evaluations, last_evaluated_at)
    SELECT feature_evaluation_minute(evaluated_at), feature_key, environment_id,
           environment_ref_id, client_id, sum(total_evaluations), sum(successful_evaluations), 0,
           max(last_evaluated_at)
      FROM counted_rows
     GROUP BY 1, 2, 3, 4, 5
     ORDER BY 1, 2, 3, 4, 5
    ON CONFLICT (minute, feature_key, environment_id, environment_ref_id, client_id) DO UPDATE
       SET total_evaluations = m.total_evaluations + EXCLUDED.total_evaluations,
           successful_evaluations = m.successful_evaluations + EXCLUDED.successful_evaluations,
           last_evaluated_at = GREATEST(m.last_evaluated_at, EXCLUDED.last_evaluated_at);

    INSERT INTO feature_evaluation_hours AS h
           (hour, feature_key, environment_id, environment_ref_id, client_id,
            total_evaluations, successful_evaluations, cached_evaluations, last_evaluated_at)
    SELECT feature_evaluation_hour(evaluated_at), feature_key, environment_id,
           environment_ref_id, client_id, sum(total_evaluations), sum(successful_evaluations), 0,
           max(last_evaluated_at)
      FROM counted_rows
     GROUP BY 1, 2, 3, 4, 5
     ORDER BY 1, 2, 3, 4, 5
    ON CONFLICT (hour, feature_key, environment_id, environment_ref_id, client_id) DO UPDATE
       SET total_evaluations = h.total_evaluations + EXCLUDED.total_evaluations,
           successful_evaluations = h.successful_evaluations + EXCLUDED.successful_evaluations,
           last_evaluated_at = GREATEST(h.last_evaluated_at, EXCLUDED.last_evaluated_at);

    INSERT INTO feature_evaluation_environment_minutes AS m
           (minute, environment_id, environment_ref_id, client_id,
            total_evaluations, successful_evaluations, cached_evaluations, last_evaluated_at)
    SELECT feature_evaluation_minute(evaluated_at), environment_id, environment_ref_id,
           client_id, sum(total_evaluations), sum(successful_evaluations), 0,
           max(last_evaluated_at)
      FROM counted_rows
     GROUP BY 1, 2, 3, 4
     ORDER BY 1, 2, 3, 4
    ON CONFLICT (minute, environment_id, environment_ref_id, client_id) DO UPDATE
       SET total_evaluations = m.total_evaluations + EXCLUDED.total_evaluations,
           successful_evaluations = m.successful_evaluations + EXCLUDED.successful_evaluations,
           last_evaluated_at = GREATEST(m.last_evaluated_at, EXCLUDED.last_evaluated_at);

    INSERT INTO feature_evaluation_environment_hours AS h
           (hour, environment_id, environment_ref_id, client_id,
            total_evaluations, successful_evaluations, cached_evaluations, last_evaluated_at)
    SELECT feature_evaluation_hour(evaluated_at), environment_id, environment_ref_id,
           client_id, sum(total_evaluations), sum(successful_evaluations), 0,
           max(last_evaluated_at)
      FROM counted_rows
     GROUP BY 1, 2, 3, 4
     ORDER BY 1, 2, 3, 4
    ON CONFLICT (hour, environment_id, environment_ref_id, client_id) DO UPDATE
       SET total_evaluations = h.total_evaluations + EXCLUDED.total_evaluations,
           successful_evaluations = h.successful_evaluations + EXCLUDED.successful_evaluations,
           last_evaluated_at = GREATEST(h.last_evaluated_at, EXCLUDED.last_evaluated_at);

    INSERT INTO feature_evaluation_ten_minutes AS t
           (ten_minutes, feature_key, environment_id, environment_ref_id, client_id,
            total_evaluations, successful_evaluations, cached_evaluations, last_evaluated_at)
    SELECT feature_evaluation_ten_minutes(evaluated_at), feature_key, environment_id,
           environment_ref_id, client_id, sum(total_evaluations), sum(successful_evaluations), 0,
           max(last_evaluated_at)
      FROM counted_rows
     GROUP BY 1, 2, 3, 4, 5
     ORDER BY 1, 2, 3, 4, 5
    ON CONFLICT (ten_minutes, feature_key, environment_id, environment_ref_id, client_id)
    DO UPDATE
       SET total_evaluations = t.total_evaluations + EXCLUDED.total_evaluations,
           successful_evaluations = t.successful_evaluations + EXCLUDED.successful_evaluations,
           last_evaluated_at = GREATEST(t.last_evaluated_at, EXCLUDED.last_evaluated_at);
    RETURN NULL;
END;
$$;

CREATE TRIGGER trg_feature_evaluation_counts_roll_up
    AFTER INSERT ON feature_evaluation_counts
    REFERENCING NEW TABLE AS counted_rows
    FOR EACH STATEMENT EXECUTE FUNCTION roll_up_counted_feature_evaluations();

-- Stored counts are added, not changed: a change or removal would leave the roll-ups counting
-- what is no longer there. (Emptying the records empties them with the roll-ups, below.)
CREATE FUNCTION refuse_feature_evaluation_count_change() RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    RAISE EXCEPTION 'stored evaluation counts are only added to'
        USING ERRCODE = 'restrict_violation';
END;
$$;

CREATE TRIGGER trg_feature_evaluation_counts_kept
    BEFORE UPDATE OR DELETE ON feature_evaluation_counts
    FOR EACH STATEMENT EXECUTE FUNCTION refuse_feature_evaluation_count_change();

-- After the minutes of a changed or deleted record's keys were counted again from the records,
-- the counts of those keys are added back (the lock that recount took is still held), so that
-- the hours, ten minutes and every flag's roll-ups, recounted from the minutes next, hold them
-- too.
CREATE FUNCTION add_counted_to_recounted_minutes() RETURNS trigger
LANGUAGE plpgsql
AS $$
DECLARE
    touched TEXT := CASE TG_OP
        WHEN 'DELETE' THEN 'SELECT * FROM old_rows'
        ELSE 'SELECT * FROM old_rows UNION ALL SELECT * FROM new_rows' END;
BEGIN
    LOCK TABLE feature_evaluation_minutes IN SHARE ROW EXCLUSIVE MODE;

    EXECUTE format($sql$
        INSERT INTO feature_evaluation_minutes AS m
               (minute, feature_key, environment_id, environment_ref_id, client_id,
                total_evaluations, successful_evaluations, cached_evaluations, last_evaluated_at)
        SELECT k.minute, k.feature_key, k.environment_id, k.environment_ref_id, k.client_id,
               sum(c.total_evaluations), sum(c.successful_evaluations), 0,
               max(c.last_evaluated_at)
          FROM (SELECT DISTINCT feature_evaluation_minute(evaluated_at) AS minute, feature_key,
                       environment_id, environment_ref_id, client_id FROM (%s) t) k
          JOIN feature_evaluation_counts c
            ON c.evaluated_at >= k.minute AND c.evaluated_at < k.minute + INTERVAL '1 minute'
           AND c.feature_key = k.feature_key AND c.environment_id = k.environment_id
           AND c.environment_ref_id IS NOT DISTINCT FROM k.environment_ref_id
           AND c.client_id = k.client_id
         GROUP BY 1, 2, 3, 4, 5
         ORDER BY 1, 2, 3, 4, 5
        ON CONFLICT (minute, feature_key, environment_id, environment_ref_id, client_id) DO UPDATE
           SET total_evaluations = m.total_evaluations + EXCLUDED.total_evaluations,
               successful_evaluations = m.successful_evaluations + EXCLUDED.successful_evaluations,
               last_evaluated_at = GREATEST(m.last_evaluated_at, EXCLUDED.last_evaluated_at)$sql$,
        touched);
    RETURN NULL;
END;
$$;

-- Emptying the records empties the roll-ups, and with them the counts they held.
CREATE FUNCTION empty_feature_evaluation_counts() RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    TRUNCATE feature_evaluation_counts;
    RETURN NULL;
END;
$$;

-- Each name extends the minutes' recount trigger of the same event and sorts before the hours'
-- and ten minutes' ones, so it fires between them.
CREATE TRIGGER trg_feature_evaluations_recount_updated_counted
    AFTER UPDATE ON feature_evaluations
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION add_counted_to_recounted_minutes();
CREATE TRIGGER trg_feature_evaluations_recount_deleted_counted
    AFTER DELETE ON feature_evaluations
    REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION add_counted_to_recounted_minutes();
CREATE TRIGGER trg_feature_evaluations_empty_rollups_counted
    AFTER TRUNCATE ON feature_evaluations
    FOR EACH STATEMENT EXECUTE FUNCTION empty_feature_evaluation_counts();
