-- The dashboard's evaluation figures read counts rolled up as records are stored instead of
-- aggregating every record of their window again:
--
--   feature_evaluation_minutes          the counts of each minute per flag, environment (as
--                                       reported and as resolved) and client;
--   feature_evaluation_environment_users
--   feature_evaluation_flag_users       when each user was last seen per environment and client,
--                                       and per flag, environment and client: distinct users
--                                       cannot be added up from per-minute counts.
--
-- Statement triggers keep them in the transaction that changes the records, one statement per
-- roll-up table for a whole INSERT, whatever wrote it. Changes to stored records (a deleted
-- environment clears their reference) and deletions recount the rows they touch from the
-- records themselves.
--
-- Writers wait while this runs: the lock below is taken before the triggers exist and held
-- until the roll-ups are filled, so no record is counted twice or missed.
LOCK TABLE feature_evaluations IN SHARE ROW EXCLUSIVE MODE;

CREATE TABLE feature_evaluation_minutes (
    minute                 TIMESTAMPTZ NOT NULL,
    feature_key            VARCHAR     NOT NULL,
    environment_id         VARCHAR     NOT NULL,
    environment_ref_id     UUID,
    client_id              UUID        NOT NULL,
    total_evaluations      BIGINT      NOT NULL,
    successful_evaluations BIGINT      NOT NULL,
    cached_evaluations     BIGINT      NOT NULL,
    last_evaluated_at      TIMESTAMPTZ NOT NULL
);
CREATE UNIQUE INDEX feature_evaluation_minutes_key ON feature_evaluation_minutes
    (minute, feature_key, environment_id, environment_ref_id, client_id) NULLS NOT DISTINCT;

CREATE TABLE feature_evaluation_environment_users (
    environment_id     VARCHAR     NOT NULL,
    environment_ref_id UUID,
    client_id          UUID        NOT NULL,
    user_context       VARCHAR     NOT NULL,
    last_evaluated_at  TIMESTAMPTZ NOT NULL
);
CREATE UNIQUE INDEX feature_evaluation_environment_users_key
    ON feature_evaluation_environment_users
    (environment_id, environment_ref_id, client_id, user_context) NULLS NOT DISTINCT;
CREATE INDEX feature_evaluation_environment_users_last
    ON feature_evaluation_environment_users (last_evaluated_at);

CREATE TABLE feature_evaluation_flag_users (
    feature_key        VARCHAR     NOT NULL,
    environment_id     VARCHAR     NOT NULL,
    environment_ref_id UUID,
    client_id          UUID        NOT NULL,
    user_context       VARCHAR     NOT NULL,
    last_evaluated_at  TIMESTAMPTZ NOT NULL
);
CREATE UNIQUE INDEX feature_evaluation_flag_users_key ON feature_evaluation_flag_users
    (feature_key, environment_id, environment_ref_id, client_id, user_context) NULLS NOT DISTINCT;
CREATE INDEX feature_evaluation_flag_users_last
    ON feature_evaluation_flag_users (last_evaluated_at);

-- The minute of an instant counted from the epoch, whatever the session's time zone.
CREATE FUNCTION feature_evaluation_minute(at TIMESTAMPTZ) RETURNS TIMESTAMPTZ
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN date_bin('1 minute', at, TIMESTAMPTZ '1970-01-01 00:00:00+00');

-- Rows are added in key order, so that writers of the same minutes and users lock them in one
-- order and cannot deadlock within a statement.
CREATE FUNCTION roll_up_inserted_feature_evaluations() RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    INSERT INTO feature_evaluation_minutes AS m
           (minute, feature_key, environment_id, environment_ref_id, client_id,
            total_evaluations, successful_evaluations, cached_evaluations, last_evaluated_at)
    SELECT feature_evaluation_minute(evaluated_at), feature_key, environment_id,
           environment_ref_id, client_id, count(*),
           count(*) FILTER (WHERE evaluation_success), count(*) FILTER (WHERE prior_assignment),
           max(evaluated_at)
      FROM inserted_rows
     GROUP BY 1, 2, 3, 4, 5
     ORDER BY 1, 2, 3, 4, 5
    ON CONFLICT (minute, feature_key, environment_id, environment_ref_id, client_id) DO UPDATE
       SET total_evaluations = m.total_evaluations + EXCLUDED.total_evaluations,
           successful_evaluations = m.successful_evaluations + EXCLUDED.successful_evaluations,
           cached_evaluations = m.cached_evaluations + EXCLUDED.cached_evaluations,
           last_evaluated_at = GREATEST(m.last_evaluated_at, EXCLUDED.last_evaluated_at);

    INSERT INTO feature_evaluation_environment_users AS u
           (environment_id, environment_ref_id, client_id, user_context, last_evaluated_at)
    SELECT environment_id, environment_ref_id, client_id, user_context, max(evaluated_at)
      FROM inserted_rows
     WHERE user_context IS NOT NULL
     GROUP BY 1, 2, 3, 4
     ORDER BY 1, 2, 3, 4
    ON CONFLICT (environment_id, environment_ref_id, client_id, user_context) DO UPDATE
       SET last_evaluated_at = EXCLUDED.last_evaluated_at
     WHERE EXCLUDED.last_evaluated_at > u.last_evaluated_at;

    INSERT INTO feature_evaluation_flag_users AS u
           (feature_key, environment_id, environment_ref_id, client_id, user_context,
            last_evaluated_at)
    SELECT feature_key, environment_id, environment_ref_id, client_id, user_context,
           max(evaluated_at)
      FROM inserted_rows
     WHERE user_context IS NOT NULL
     GROUP BY 1, 2, 3, 4, 5
     ORDER BY 1, 2, 3, 4, 5
    ON CONFLICT (feature_key, environment_id, environment_ref_id, client_id, user_context)
    DO UPDATE
       SET last_evaluated_at = EXCLUDED.last_evaluated_at
     WHERE EXCLUDED.last_evaluated_at > u.last_evaluated_at;
    RETURN NULL;
END;
$$;

-- Every roll-up row a changed or deleted record counted in is counted again from the records.
-- The lock keeps writers out of the roll-ups until this transaction ends: a writer that added
-- to a row after it was recounted here would otherwise be counted twice or not at all.
CREATE FUNCTION recount_feature_evaluation_rollups() RETURNS trigger
LANGUAGE plpgsql
AS $$
DECLARE
    touched TEXT := CASE TG_OP
        WHEN 'DELETE' THEN 'SELECT * FROM old_rows'
        ELSE 'SELECT * FROM old_rows UNION ALL SELECT * FROM new_rows' END;
BEGIN
    LOCK TABLE feature_evaluation_minutes, feature_evaluation_environment_users,
               feature_evaluation_flag_users IN SHARE ROW EXCLUSIVE MODE;

    EXECUTE format($sql$
        DELETE FROM feature_evaluation_minutes m
         USING (SELECT DISTINCT feature_evaluation_minute(evaluated_at) AS minute, feature_key,
                       environment_id, environment_ref_id, client_id FROM (%s) t) k
         WHERE m.minute = k.minute AND m.feature_key = k.feature_key
           AND m.environment_id = k.environment_id
           AND m.environment_ref_id IS NOT DISTINCT FROM k.environment_ref_id
           AND m.client_id = k.client_id$sql$, touched);
    EXECUTE format($sql$
        INSERT INTO feature_evaluation_minutes
               (minute, feature_key, environment_id, environment_ref_id, client_id,
                total_evaluations, successful_evaluations, cached_evaluations, last_evaluated_at)
        SELECT k.minute, k.feature_key, k.environment_id, k.environment_ref_id, k.client_id,
               count(*), count(*) FILTER (WHERE fe.evaluation_success),
               count(*) FILTER (WHERE fe.prior_assignment), max(fe.evaluated_at)
          FROM (SELECT DISTINCT feature_evaluation_minute(evaluated_at) AS minute, feature_key,
                       environment_id, environment_ref_id, client_id FROM (%s) t) k
          JOIN feature_evaluations fe
            ON fe.evaluated_at >= k.minute AND fe.evaluated_at < k.minute + INTERVAL '1 minute'
           AND fe.feature_key = k.feature_key AND fe.environment_id = k.environment_id
           AND fe.environment_ref_id IS NOT DISTINCT FROM k.environment_ref_id
           AND fe.client_id = k.client_id
         GROUP BY 1, 2, 3, 4, 5$sql$, touched);

    EXECUTE format($sql$
        DELETE FROM feature_evaluation_environment_users u
         USING (SELECT DISTINCT environment_id, environment_ref_id, client_id, user_context
                  FROM (%s) t WHERE user_context IS NOT NULL) k
         WHERE u.environment_id = k.environment_id
           AND u.environment_ref_id IS NOT DISTINCT FROM k.environment_ref_id
           AND u.client_id = k.client_id AND u.user_context = k.user_context$sql$, touched);
    EXECUTE format($sql$
        INSERT INTO feature_evaluation_environment_users
               (environment_id, environment_ref_id, client_id, user_context, last_evaluated_at)
        SELECT k.environment_id, k.environment_ref_id, k.client_id, k.user_context,
               max(fe.evaluated_at)
          FROM (SELECT DISTINCT environment_id, environment_ref_id, client_id, user_context
                  FROM (%s) t WHERE user_context IS NOT NULL) k
          JOIN feature_evaluations fe
            ON fe.user_context = k.user_context AND fe.environment_id = k.environment_id
           AND fe.environment_ref_id IS NOT DISTINCT FROM k.environment_ref_id
           AND fe.client_id = k.client_id
         GROUP BY 1, 2, 3, 4$sql$, touched);

    EXECUTE format($sql$
        DELETE FROM feature_evaluation_flag_users u
         USING (SELECT DISTINCT feature_key, environment_id, environment_ref_id, client_id,
                       user_context FROM (%s) t WHERE user_context IS NOT NULL) k
         WHERE u.feature_key = k.feature_key AND u.environment_id = k.environment_id
           AND u.environment_ref_id IS NOT DISTINCT FROM k.environment_ref_id
           AND u.client_id = k.client_id AND u.user_context = k.user_context$sql$, touched);
    EXECUTE format($sql$
        INSERT INTO feature_evaluation_flag_users
               (feature_key, environment_id, environment_ref_id, client_id, user_context,
                last_evaluated_at)
        SELECT k.feature_key, k.environment_id, k.environment_ref_id, k.client_id,
               k.user_context, max(fe.evaluated_at)
          FROM (SELECT DISTINCT feature_key, environment_id, environment_ref_id, client_id,
                       user_context FROM (%s) t WHERE user_context IS NOT NULL) k
          JOIN feature_evaluations fe
            ON fe.user_context = k.user_context AND fe.feature_key = k.feature_key
           AND fe.environment_id = k.environment_id
           AND fe.environment_ref_id IS NOT DISTINCT FROM k.environment_ref_id
           AND fe.client_id = k.client_id
         GROUP BY 1, 2, 3, 4, 5$sql$, touched);
    RETURN NULL;
END;
$$;

CREATE FUNCTION empty_feature_evaluation_rollups() RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    TRUNCATE feature_evaluation_minutes, feature_evaluation_environment_users,
             feature_evaluation_flag_users;
    RETURN NULL;
END;
$$;

CREATE TRIGGER trg_feature_evaluations_roll_up_inserted
    AFTER INSERT ON feature_evaluations
    REFERENCING NEW TABLE AS inserted_rows
    FOR EACH STATEMENT EXECUTE FUNCTION roll_up_inserted_feature_evaluations();
CREATE TRIGGER trg_feature_evaluations_recount_updated
    AFTER UPDATE ON feature_evaluations
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION recount_feature_evaluation_rollups();
CREATE TRIGGER trg_feature_evaluations_recount_deleted
    AFTER DELETE ON feature_evaluations
    REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION recount_feature_evaluation_rollups();
CREATE TRIGGER trg_feature_evaluations_empty_rollups
    AFTER TRUNCATE ON feature_evaluations
    FOR EACH STATEMENT EXECUTE FUNCTION empty_feature_evaluation_rollups();

-- The records already stored.
INSERT INTO feature_evaluation_minutes
       (minute, feature_key, environment_id, environment_ref_id, client_id,
        total_evaluations, successful_evaluations, cached_evaluations, last_evaluated_at)
SELECT feature_evaluation_minute(evaluated_at), feature_key, environment_id, environment_ref_id,
       client_id, count(*), count(*) FILTER (WHERE evaluation_success),
       count(*) FILTER (WHERE prior_assignment), max(evaluated_at)
  FROM feature_evaluations
 GROUP BY 1, 2, 3, 4, 5;

INSERT INTO feature_evaluation_environment_users
       (environment_id, environment_ref_id, client_id, user_context, last_evaluated_at)
SELECT environment_id, environment_ref_id, client_id, user_context, max(evaluated_at)
  FROM feature_evaluations
 WHERE user_context IS NOT NULL
 GROUP BY 1, 2, 3, 4;

INSERT INTO feature_evaluation_flag_users
       (feature_key, environment_id, environment_ref_id, client_id, user_context,
        last_evaluated_at)
SELECT feature_key, environment_id, environment_ref_id, client_id, user_context,
       max(evaluated_at)
  FROM feature_evaluations
 WHERE user_context IS NOT NULL
 GROUP BY 1, 2, 3, 4, 5;
