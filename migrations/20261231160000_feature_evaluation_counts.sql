-- Evaluations that the server answered itself over the remote-evaluation endpoints are counted in
-- memory and stored in batches, never as one record each:
--
--   feature_evaluation_counts   how many evaluations of a flag (by key) one client made in one
--                               environment within one minute, and how many of them succeeded:
--                               one row per key and minute, which every batch adds to. They
--                               carry no user: a provider's targeting key is not kept.
--
-- The dashboards' figures are the records and these counts together. A batch is stored by
-- add_feature_evaluation_counts(), which adds it to the counts and to the same roll-ups the
-- records are in, table after table in the order the records' triggers take them. Where a
-- changed or deleted record has the roll-ups of its keys recounted from the records, a trigger
-- that fires after that recount (triggers of one event fire in the order of their names) adds
-- these counts of the same keys back to the minutes before the coarser roll-ups are recounted
-- from them. A read of a window takes the counts of its two edge minutes by the minute's start,
-- as it takes the records of those minutes by their instant.
--
-- The environment reference is resolved when a batch is stored, by a record's rule: the
-- environment a UUID-shaped text names (none when it is gone), else the client's. No foreign key
-- holds it: a deleted environment's counts keep a reference that no longer joins, which reads as
-- the cleared one does.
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
    CONSTRAINT feature_evaluation_counts_minute
        CHECK (evaluated_at = feature_evaluation_minute(evaluated_at)
               AND last_evaluated_at >= evaluated_at
               AND last_evaluated_at < evaluated_at + INTERVAL '1 minute')
);
CREATE UNIQUE INDEX feature_evaluation_counts_key ON feature_evaluation_counts
    (evaluated_at, feature_key, environment_id, environment_ref_id, client_id) NULLS NOT DISTINCT;

-- One batch: the minutes of its rows, their flag keys, environments (as the stages hold them),
-- clients, counts, successful counts and latest times, element by element. The references are
-- resolved once, so that every table gets the same keys; a key given twice is added up. Each
-- table is written in key order, and the tables in the records' order (the counts first, which
-- only this writes), so that batches and writers of records cannot deadlock. They name no user:
-- the users' roll-ups stay as they are.
CREATE FUNCTION add_feature_evaluation_counts(
    minutes TIMESTAMPTZ[], keys VARCHAR[], environments VARCHAR[], clients UUID[],
    totals BIGINT[], successes BIGINT[], latest TIMESTAMPTZ[]) RETURNS void
LANGUAGE plpgsql
AS $$
DECLARE
    refs UUID[];
BEGIN
    SELECT array_agg(CASE
               WHEN t.environment_id ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$'
               THEN (SELECT e.id FROM environments e WHERE e.id = t.environment_id::uuid)
               ELSE (SELECT c.environment_id FROM clients c WHERE c.id = t.client_id)
           END ORDER BY t.n)
      INTO refs
      FROM unnest(environments, clients) WITH ORDINALITY AS t (environment_id, client_id, n);

    INSERT INTO feature_evaluation_counts AS c
           (evaluated_at, feature_key, environment_id, environment_ref_id, client_id,
            total_evaluations, successful_evaluations, last_evaluated_at)
    SELECT at, feature_key, environment_id, environment_ref_id, client_id, sum(total),
           sum(successful), max(last_at)
      FROM unnest(minutes, keys, environments, refs, clients, totals, successes, latest)
           AS b (at, feature_key, environment_id, environment_ref_id, client_id, total,
                 successful, last_at)
     GROUP BY 1, 2, 3, 4, 5
     ORDER BY 1, 2, 3, 4, 5
    ON CONFLICT (evaluated_at, feature_key, environment_id, environment_ref_id, client_id)
    DO UPDATE
       SET total_evaluations = c.total_evaluations + EXCLUDED.total_evaluations,
           successful_evaluations = c.successful_evaluations + EXCLUDED.successful_evaluations,
           last_evaluated_at = GREATEST(c.last_evaluated_at, EXCLUDED.last_evaluated_at);

    INSERT INTO feature_evaluation_minutes AS m
           (minute, feature_key, environment_id, environment_ref_id, client_id,
            total_evaluations, successful_evaluations, cached_evaluations, last_evaluated_at)
    SELECT at, feature_key, environment_id, environment_ref_id, client_id, sum(total),
           sum(successful), 0, max(last_at)
      FROM unnest(minutes, keys, environments, refs, clients, totals, successes, latest)
           AS b (at, feature_key, environment_id, environment_ref_id, client_id, total,
                 successful, last_at)
     GROUP BY 1, 2, 3, 4, 5
     ORDER BY 1, 2, 3, 4, 5
    ON CONFLICT (minute, feature_key, environment_id, environment_ref_id, client_id) DO UPDATE
       SET total_evaluations = m.total_evaluations + EXCLUDED.total_evaluations,
           successful_evaluations = m.successful_evaluations + EXCLUDED.successful_evaluations,
           last_evaluated_at = GREATEST(m.last_evaluated_at, EXCLUDED.last_evaluated_at);

    INSERT INTO feature_evaluation_hours AS h
           (hour, feature_key, environment_id, environment_ref_id, client_id,
            total_evaluations, successful_evaluations, cached_evaluations, last_evaluated_at)
    SELECT feature_evaluation_hour(at), feature_key, environment_id, environment_ref_id,
           client_id, sum(total), sum(successful), 0, max(last_at)
      FROM unnest(minutes, keys, environments, refs, clients, totals, successes, latest)
           AS b (at, feature_key, environment_id, environment_ref_id, client_id, total,
                 successful, last_at)
     GROUP BY 1, 2, 3, 4, 5
     ORDER BY 1, 2, 3, 4, 5
    ON CONFLICT (hour, feature_key, environment_id, environment_ref_id, client_id) DO UPDATE
       SET total_evaluations = h.total_evaluations + EXCLUDED.total_evaluations,
           successful_evaluations = h.successful_evaluations + EXCLUDED.successful_evaluations,
           last_evaluated_at = GREATEST(h.last_evaluated_at, EXCLUDED.last_evaluated_at);

    INSERT INTO feature_evaluation_environment_minutes AS m
           (minute, environment_id, environment_ref_id, client_id,
            total_evaluations, successful_evaluations, cached_evaluations, last_evaluated_at)
    SELECT at, environment_id, environment_ref_id, client_id, sum(total), sum(successful), 0,
           max(last_at)
      FROM unnest(minutes, keys, environments, refs, clients, totals, successes, latest)
           AS b (at, feature_key, environment_id, environment_ref_id, client_id, total,
                 successful, last_at)
     GROUP BY 1, 2, 3, 4
     ORDER BY 1, 2, 3, 4
    ON CONFLICT (minute, environment_id, environment_ref_id, client_id) DO UPDATE
       SET total_evaluations = m.total_evaluations + EXCLUDED.total_evaluations,
           successful_evaluations = m.successful_evaluations + EXCLUDED.successful_evaluations,
           last_evaluated_at = GREATEST(m.last_evaluated_at, EXCLUDED.last_evaluated_at);

    INSERT INTO feature_evaluation_environment_hours AS h
           (hour, environment_id, environment_ref_id, client_id,
            total_evaluations, successful_evaluations, cached_evaluations, last_evaluated_at)
    SELECT feature_evaluation_hour(at), environment_id, environment_ref_id, client_id,
           sum(total), sum(successful), 0, max(last_at)
      FROM unnest(minutes, keys, environments, refs, clients, totals, successes, latest)
           AS b (at, feature_key, environment_id, environment_ref_id, client_id, total,
                 successful, last_at)
     GROUP BY 1, 2, 3, 4
     ORDER BY 1, 2, 3, 4
    ON CONFLICT (hour, environment_id, environment_ref_id, client_id) DO UPDATE
       SET total_evaluations = h.total_evaluations + EXCLUDED.total_evaluations,
           successful_evaluations = h.successful_evaluations + EXCLUDED.successful_evaluations,
           last_evaluated_at = GREATEST(h.last_evaluated_at, EXCLUDED.last_evaluated_at);

    INSERT INTO feature_evaluation_ten_minutes AS t
           (ten_minutes, feature_key, environment_id, environment_ref_id, client_id,
            total_evaluations, successful_evaluations, cached_evaluations, last_evaluated_at)
    SELECT feature_evaluation_ten_minutes(at), feature_key, environment_id, environment_ref_id,
           client_id, sum(total), sum(successful), 0, max(last_at)
      FROM unnest(minutes, keys, environments, refs, clients, totals, successes, latest)
           AS b (at, feature_key, environment_id, environment_ref_id, client_id, total,
                 successful, last_at)
     GROUP BY 1, 2, 3, 4, 5
     ORDER BY 1, 2, 3, 4, 5
    ON CONFLICT (ten_minutes, feature_key, environment_id, environment_ref_id, client_id)
    DO UPDATE
       SET total_evaluations = t.total_evaluations + EXCLUDED.total_evaluations,
           successful_evaluations = t.successful_evaluations + EXCLUDED.successful_evaluations,
           last_evaluated_at = GREATEST(t.last_evaluated_at, EXCLUDED.last_evaluated_at);
END;
$$;

-- Stored counts are only added to: a removal would leave the roll-ups counting what is no
-- longer there. (Emptying the records empties them with the roll-ups, below.)
CREATE FUNCTION refuse_feature_evaluation_count_removal() RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    RAISE EXCEPTION 'stored evaluation counts are only added to'
        USING ERRCODE = 'restrict_violation';
END;
$$;

CREATE TRIGGER trg_feature_evaluation_counts_kept
    BEFORE DELETE ON feature_evaluation_counts
    FOR EACH STATEMENT EXECUTE FUNCTION refuse_feature_evaluation_count_removal();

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
