-- Distinct users per flag for the by-flag page of one team and of every team, at a cost that
-- follows the minutes and hours of the window rather than the flags times the users seen in it:
--
--   feature_evaluation_flag_summary_users        when each user was last seen per flag, per team
--                                                (records whose environment resolves to one of
--                                                its environments) and, with team_id NULL, over
--                                                every record;
--   feature_evaluation_flag_summary_user_minutes how many of those users were last seen in each
--   feature_evaluation_flag_summary_user_hours   minute and in each hour, as deltas summed over a
--                                                few stripes.
--
-- A window's users of a flag are then the hours strictly inside it, the minutes strictly inside
-- it of the hours its ends fall in, the users of its two edge minutes read one by one from the
-- last-seen index, and the users seen again after its end whose records show them within it.
-- Feature keys are not unique across teams: the rows of every team (team_id NULL) are keyed by
-- the key alone, as the page of every team groups them.
--
-- The triggers run after every earlier roll-up's (their names sort after them: triggers of one
-- event fire in the order of their names), so that every writer takes the roll-up tables in one
-- order, these last.
-- Writers wait while this runs: the lock is taken before the triggers exist and held until the
-- tables are filled.
LOCK TABLE feature_evaluations IN SHARE ROW EXCLUSIVE MODE;
LOCK TABLE environments IN SHARE MODE;

CREATE TABLE feature_evaluation_flag_summary_users (
    team_id               UUID,
    feature_key           VARCHAR     NOT NULL,
    user_context          VARCHAR     NOT NULL,
    last_evaluated_at     TIMESTAMPTZ NOT NULL,
    -- What last_evaluated_at held before the latest write moved it: read back by that write, so
    -- that it can move the user between minutes and hours exactly, whoever wrote it before.
    previous_evaluated_at TIMESTAMPTZ
);
-- Flag and user first: a recount finds a user's rows of a flag in every team by this key.
CREATE UNIQUE INDEX feature_evaluation_flag_summary_users_key
    ON feature_evaluation_flag_summary_users (feature_key, user_context, team_id)
    NULLS NOT DISTINCT;
CREATE INDEX feature_evaluation_flag_summary_users_last
    ON feature_evaluation_flag_summary_users (team_id, feature_key, last_evaluated_at);

CREATE TABLE feature_evaluation_flag_summary_user_minutes (
    team_id     UUID,
    feature_key VARCHAR     NOT NULL,
    minute      TIMESTAMPTZ NOT NULL,
    stripe      SMALLINT    NOT NULL,
    users       BIGINT      NOT NULL
);
CREATE UNIQUE INDEX feature_evaluation_flag_summary_user_minutes_key
    ON feature_evaluation_flag_summary_user_minutes (team_id, feature_key, minute, stripe)
    NULLS NOT DISTINCT;

CREATE TABLE feature_evaluation_flag_summary_user_hours (
    team_id     UUID,
    feature_key VARCHAR     NOT NULL,
    hour        TIMESTAMPTZ NOT NULL,
    stripe      SMALLINT    NOT NULL,
    users       BIGINT      NOT NULL
);
CREATE UNIQUE INDEX feature_evaluation_flag_summary_user_hours_key
    ON feature_evaluation_flag_summary_user_hours (team_id, feature_key, hour, stripe)
    NULLS NOT DISTINCT;

-- One upsert of the users the statement saw per flag, in key order so that writers of the same
-- users lock them in one order; each user whose last sighting moved to another minute or hour
-- leaves the old one and joins the new one.
CREATE FUNCTION roll_up_inserted_feature_evaluation_flag_users() RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    WITH seen AS (
        INSERT INTO feature_evaluation_flag_summary_users AS u
               (team_id, feature_key, user_context, last_evaluated_at)
        SELECT s.team_id, s.feature_key, s.user_context, max(s.evaluated_at)
          FROM (SELECT NULL::uuid AS team_id, r.feature_key, r.user_context, r.evaluated_at
                  FROM inserted_rows r WHERE r.user_context IS NOT NULL
                UNION ALL
                SELECT e.team_id, r.feature_key, r.user_context, r.evaluated_at
                  FROM inserted_rows r JOIN environments e ON e.id = r.environment_ref_id
                 WHERE r.user_context IS NOT NULL) s
         GROUP BY 1, 2, 3
         ORDER BY 2, 3, 1
        ON CONFLICT (feature_key, user_context, team_id) DO UPDATE
           SET previous_evaluated_at = u.last_evaluated_at,
               last_evaluated_at = EXCLUDED.last_evaluated_at
         WHERE EXCLUDED.last_evaluated_at > u.last_evaluated_at
        RETURNING u.team_id, u.feature_key, u.previous_evaluated_at, u.last_evaluated_at),
    moved AS (
        SELECT team_id, feature_key, previous_evaluated_at AS at, -1 AS users
          FROM seen WHERE previous_evaluated_at IS NOT NULL
        UNION ALL
        SELECT team_id, feature_key, last_evaluated_at, 1 FROM seen),
    by_minute AS (
        INSERT INTO feature_evaluation_flag_summary_user_minutes AS h
               (team_id, feature_key, minute, stripe, users)
        SELECT team_id, feature_key, feature_evaluation_minute(at),
               feature_evaluation_summary_stripe(), sum(users)
          FROM moved
         GROUP BY 1, 2, 3
        HAVING sum(users) <> 0
         ORDER BY 1, 2, 3
        ON CONFLICT (team_id, feature_key, minute, stripe) DO UPDATE
           SET users = h.users + EXCLUDED.users)
    INSERT INTO feature_evaluation_flag_summary_user_hours AS h
           (team_id, feature_key, hour, stripe, users)
    SELECT team_id, feature_key, feature_evaluation_hour(at), feature_evaluation_summary_stripe(),
           sum(users)
      FROM moved
     GROUP BY 1, 2, 3
    HAVING sum(users) <> 0
     ORDER BY 1, 2, 3
    ON CONFLICT (team_id, feature_key, hour, stripe) DO UPDATE SET users = h.users + EXCLUDED.users;
    RETURN NULL;
END;
$$;

-- Counts the given users of the given flags (pairs at the same positions) again from the
-- records, in every team, under a lock that keeps writers out of these tables until the
-- transaction ends: a writer that moved one of them after it was counted here would otherwise
-- move it from a minute it is no longer in. One statement: every part of it reads the rows as
-- they were before it, so each user leaves the minute and hour it was stored in and joins the
-- ones the records now give, and a user the records no longer show is removed.
CREATE FUNCTION recount_feature_evaluation_flag_summary_users(
    flag_keys VARCHAR[], user_contexts VARCHAR[])
RETURNS void
LANGUAGE plpgsql
AS $$
BEGIN
    LOCK TABLE feature_evaluation_flag_summary_users, feature_evaluation_flag_summary_user_minutes,
               feature_evaluation_flag_summary_user_hours
        IN SHARE ROW EXCLUSIVE MODE;

    WITH touched AS (
        SELECT DISTINCT t.feature_key, t.user_context
          FROM unnest(flag_keys, user_contexts) AS t(feature_key, user_context)),
    stored AS (
        SELECT u.team_id, u.feature_key, u.user_context, u.last_evaluated_at
          FROM touched t
          JOIN feature_evaluation_flag_summary_users u
            ON u.feature_key = t.feature_key AND u.user_context = t.user_context),
    found AS (
        SELECT fe.feature_key, fe.user_context, fe.evaluated_at, fe.environment_ref_id
          FROM touched t
          JOIN feature_evaluations fe
            ON fe.user_context = t.user_context AND fe.feature_key = t.feature_key),
    counted AS (
        SELECT s.team_id, s.feature_key, s.user_context, max(s.evaluated_at) AS last_evaluated_at
          FROM (SELECT NULL::uuid AS team_id, f.feature_key, f.user_context, f.evaluated_at
                  FROM found f
                UNION ALL
                SELECT e.team_id, f.feature_key, f.user_context, f.evaluated_at
                  FROM found f JOIN environments e ON e.id = f.environment_ref_id) s
         GROUP BY 1, 2, 3),
    gone AS (
        DELETE FROM feature_evaluation_flag_summary_users u
         USING stored s
         WHERE u.feature_key = s.feature_key AND u.user_context = s.user_context
           AND u.team_id IS NOT DISTINCT FROM s.team_id
           AND NOT EXISTS (SELECT 1 FROM counted c
                            WHERE c.feature_key = s.feature_key
                              AND c.user_context = s.user_context
                              AND c.team_id IS NOT DISTINCT FROM s.team_id)),
    kept AS (
        INSERT INTO feature_evaluation_flag_summary_users AS u
               (team_id, feature_key, user_context, last_evaluated_at)
        SELECT team_id, feature_key, user_context, last_evaluated_at FROM counted
         ORDER BY 2, 3, 1
        ON CONFLICT (feature_key, user_context, team_id) DO UPDATE
           SET last_evaluated_at = EXCLUDED.last_evaluated_at, previous_evaluated_at = NULL),
    moved AS (
        SELECT team_id, feature_key, last_evaluated_at AS at, -1 AS users FROM stored
        UNION ALL
        SELECT team_id, feature_key, last_evaluated_at, 1 FROM counted),
    by_minute AS (
        INSERT INTO feature_evaluation_flag_summary_user_minutes AS h
               (team_id, feature_key, minute, stripe, users)
        SELECT team_id, feature_key, feature_evaluation_minute(at),
               feature_evaluation_summary_stripe(), sum(users)
          FROM moved
         GROUP BY 1, 2, 3
        HAVING sum(users) <> 0
         ORDER BY 1, 2, 3
        ON CONFLICT (team_id, feature_key, minute, stripe) DO UPDATE
           SET users = h.users + EXCLUDED.users)
    INSERT INTO feature_evaluation_flag_summary_user_hours AS h
           (team_id, feature_key, hour, stripe, users)
    SELECT team_id, feature_key, feature_evaluation_hour(at), feature_evaluation_summary_stripe(),
           sum(users)
      FROM moved
     GROUP BY 1, 2, 3
    HAVING sum(users) <> 0
     ORDER BY 1, 2, 3
    ON CONFLICT (team_id, feature_key, hour, stripe) DO UPDATE SET users = h.users + EXCLUDED.users;
END;
$$;

-- Changed or deleted records (a deleted environment clears their reference): their users of
-- their flags, old and new, are counted again.
CREATE FUNCTION recount_changed_feature_evaluation_flag_users() RETURNS trigger
LANGUAGE plpgsql
AS $$
DECLARE
    flag_keys VARCHAR[];
    user_contexts VARCHAR[];
BEGIN
    IF TG_OP = 'DELETE' THEN
        SELECT array_agg(feature_key), array_agg(user_context) INTO flag_keys, user_contexts
          FROM (SELECT DISTINCT feature_key, user_context
                  FROM old_rows WHERE user_context IS NOT NULL) t;
    ELSE
        SELECT array_agg(feature_key), array_agg(user_context) INTO flag_keys, user_contexts
          FROM (SELECT feature_key, user_context FROM old_rows
                UNION
                SELECT feature_key, user_context FROM new_rows) t
         WHERE user_context IS NOT NULL;
    END IF;
    IF flag_keys IS NOT NULL THEN
        PERFORM recount_feature_evaluation_flag_summary_users(flag_keys, user_contexts);
    END IF;
    RETURN NULL;
END;
$$;

CREATE FUNCTION empty_feature_evaluation_flag_summary_users() RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    TRUNCATE feature_evaluation_flag_summary_users, feature_evaluation_flag_summary_user_minutes,
             feature_evaluation_flag_summary_user_hours;
    RETURN NULL;
END;
$$;

-- An environment moved to another team takes its records' users of each flag with it. Other
-- changes of environments touch no record.
CREATE FUNCTION recount_moved_environment_flag_users() RETURNS trigger
LANGUAGE plpgsql
AS $$
DECLARE
    moved UUID[];
    flag_keys VARCHAR[];
    user_contexts VARCHAR[];
BEGIN
    SELECT array_agg(n.id) INTO moved
      FROM old_rows o JOIN new_rows n ON n.id = o.id
     WHERE n.team_id IS DISTINCT FROM o.team_id;
    IF moved IS NULL THEN
        RETURN NULL;
    END IF;
    SELECT array_agg(feature_key), array_agg(user_context) INTO flag_keys, user_contexts
      FROM (SELECT DISTINCT fe.feature_key, fe.user_context
              FROM feature_evaluations fe
             WHERE fe.environment_ref_id = ANY (moved) AND fe.user_context IS NOT NULL) t;
    IF flag_keys IS NOT NULL THEN
        PERFORM recount_feature_evaluation_flag_summary_users(flag_keys, user_contexts);
    END IF;
    RETURN NULL;
END;
$$;

CREATE TRIGGER trg_feature_evaluations_users_roll_up_inserted_by_flag
    AFTER INSERT ON feature_evaluations
    REFERENCING NEW TABLE AS inserted_rows
    FOR EACH STATEMENT EXECUTE FUNCTION roll_up_inserted_feature_evaluation_flag_users();
CREATE TRIGGER trg_feature_evaluations_users_recount_updated_by_flag
    AFTER UPDATE ON feature_evaluations
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION recount_changed_feature_evaluation_flag_users();
CREATE TRIGGER trg_feature_evaluations_users_recount_deleted_by_flag
    AFTER DELETE ON feature_evaluations
    REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION recount_changed_feature_evaluation_flag_users();
CREATE TRIGGER trg_feature_evaluations_users_empty_by_flag
    AFTER TRUNCATE ON feature_evaluations
    FOR EACH STATEMENT EXECUTE FUNCTION empty_feature_evaluation_flag_summary_users();
CREATE TRIGGER trg_environments_recount_moved_users_by_flag
    AFTER UPDATE ON environments
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION recount_moved_environment_flag_users();

-- The records already stored.
INSERT INTO feature_evaluation_flag_summary_users
       (team_id, feature_key, user_context, last_evaluated_at)
SELECT NULL, feature_key, user_context, max(evaluated_at)
  FROM feature_evaluations WHERE user_context IS NOT NULL
 GROUP BY feature_key, user_context;
INSERT INTO feature_evaluation_flag_summary_users
       (team_id, feature_key, user_context, last_evaluated_at)
SELECT e.team_id, fe.feature_key, fe.user_context, max(fe.evaluated_at)
  FROM feature_evaluations fe JOIN environments e ON e.id = fe.environment_ref_id
 WHERE fe.user_context IS NOT NULL
 GROUP BY 1, 2, 3;
INSERT INTO feature_evaluation_flag_summary_user_minutes
       (team_id, feature_key, minute, stripe, users)
SELECT team_id, feature_key, feature_evaluation_minute(last_evaluated_at), 0, count(*)
  FROM feature_evaluation_flag_summary_users
 GROUP BY 1, 2, 3;
INSERT INTO feature_evaluation_flag_summary_user_hours
       (team_id, feature_key, hour, stripe, users)
SELECT team_id, feature_key, feature_evaluation_hour(last_evaluated_at), 0, count(*)
  FROM feature_evaluation_flag_summary_users
 GROUP BY 1, 2, 3;
ANALYZE feature_evaluation_flag_summary_users, feature_evaluation_flag_summary_user_minutes,
        feature_evaluation_flag_summary_user_hours;
