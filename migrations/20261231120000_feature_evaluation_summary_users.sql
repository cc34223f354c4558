-- Distinct users of the two summaries the dashboard asks for most, one team's and every team's,
-- at a cost that follows the minutes of the window rather than the users seen in it:
--
--   feature_evaluation_summary_users         when each user was last seen, per team (records whose
--                                            environment resolves to one of its environments)
--                                            and, with team_id NULL, over every record;
--   feature_evaluation_summary_user_minutes  how many of those users were last seen in each
--                                            minute, as deltas summed over a few stripes.
--
-- A window's users are then the minutes strictly inside it, the users of its two edge minutes
-- read from the last-seen index, and the users seen again after its end whose records show them
-- within it.
--
-- The triggers run after those of the per-minute roll-ups (their names sort after them), so that
-- every writer takes the roll-up tables in one order. Writers wait while this runs: the lock is
-- taken before the triggers exist and held until the tables are filled.
LOCK TABLE feature_evaluations IN SHARE ROW EXCLUSIVE MODE;
LOCK TABLE environments IN SHARE MODE;

CREATE TABLE feature_evaluation_summary_users (
    team_id               UUID,
    user_context          VARCHAR     NOT NULL,
    last_evaluated_at     TIMESTAMPTZ NOT NULL,
    -- What last_evaluated_at held before the latest write moved it: read back by that write, so
    -- that it can move the user between minutes exactly, whoever wrote the user before it.
    previous_evaluated_at TIMESTAMPTZ
);
CREATE UNIQUE INDEX feature_evaluation_summary_users_key
    ON feature_evaluation_summary_users (team_id, user_context) NULLS NOT DISTINCT;
CREATE INDEX feature_evaluation_summary_users_last
    ON feature_evaluation_summary_users (team_id, last_evaluated_at);

-- Each writer adds its deltas to the stripe of its own connection: writers of the same minute
-- rarely wait for each other's row, and the sum over the stripes stays the count.
CREATE TABLE feature_evaluation_summary_user_minutes (
    team_id UUID,
    minute  TIMESTAMPTZ NOT NULL,
    stripe  SMALLINT    NOT NULL,
    users   BIGINT      NOT NULL
);
CREATE UNIQUE INDEX feature_evaluation_summary_user_minutes_key
    ON feature_evaluation_summary_user_minutes (team_id, minute, stripe) NULLS NOT DISTINCT;

CREATE FUNCTION feature_evaluation_summary_stripe() RETURNS SMALLINT
LANGUAGE sql STABLE PARALLEL SAFE
RETURN (pg_backend_pid() % 8)::smallint;

-- One upsert of the users the statement saw, in key order so that writers of the same users lock
-- them in one order; each user whose last sighting moved to another minute leaves the old minute
-- and joins the new one.
CREATE FUNCTION roll_up_inserted_feature_evaluation_users() RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    WITH seen AS (
        INSERT INTO feature_evaluation_summary_users AS u
               (team_id, user_context, last_evaluated_at)
        SELECT s.team_id, s.user_context, max(s.evaluated_at)
          FROM (SELECT NULL::uuid AS team_id, r.user_context, r.evaluated_at
                  FROM inserted_rows r WHERE r.user_context IS NOT NULL
                UNION ALL
                SELECT e.team_id, r.user_context, r.evaluated_at
                  FROM inserted_rows r JOIN environments e ON e.id = r.environment_ref_id
                 WHERE r.user_context IS NOT NULL) s
         GROUP BY 1, 2
         ORDER BY 1, 2
        ON CONFLICT (team_id, user_context) DO UPDATE
           SET previous_evaluated_at = u.last_evaluated_at,
               last_evaluated_at = EXCLUDED.last_evaluated_at
         WHERE EXCLUDED.last_evaluated_at > u.last_evaluated_at
        RETURNING u.team_id, u.previous_evaluated_at, u.last_evaluated_at),
    moved AS (
        SELECT team_id, feature_evaluation_minute(previous_evaluated_at) AS minute, -1 AS users
          FROM seen WHERE previous_evaluated_at IS NOT NULL
        UNION ALL
        SELECT team_id, feature_evaluation_minute(last_evaluated_at), 1 FROM seen)
    INSERT INTO feature_evaluation_summary_user_minutes AS h (team_id, minute, stripe, users)
    SELECT team_id, minute, feature_evaluation_summary_stripe(), sum(users)
      FROM moved
     GROUP BY 1, 2
    HAVING sum(users) <> 0
     ORDER BY 1, 2
    ON CONFLICT (team_id, minute, stripe) DO UPDATE SET users = h.users + EXCLUDED.users;
    RETURN NULL;
END;
$$;

-- Counts the given users again from the records, in every summary, under a lock that keeps
-- writers out of both tables until the transaction ends: a writer that moved one of them after
-- it was counted here would otherwise move it from a minute it is no longer in.
CREATE FUNCTION recount_feature_evaluation_summary_users(touched VARCHAR[]) RETURNS void
LANGUAGE plpgsql
AS $$
BEGIN
    LOCK TABLE feature_evaluation_summary_users, feature_evaluation_summary_user_minutes
        IN SHARE ROW EXCLUSIVE MODE;

    WITH gone AS (
        DELETE FROM feature_evaluation_summary_users u
         WHERE u.user_context IN (SELECT unnest(touched))
        RETURNING u.team_id, u.last_evaluated_at)
    INSERT INTO feature_evaluation_summary_user_minutes AS h (team_id, minute, stripe, users)
    SELECT team_id, feature_evaluation_minute(last_evaluated_at),
           feature_evaluation_summary_stripe(), -count(*)
      FROM gone GROUP BY 1, 2 ORDER BY 1, 2
    ON CONFLICT (team_id, minute, stripe) DO UPDATE SET users = h.users + EXCLUDED.users;

    WITH back AS (
        INSERT INTO feature_evaluation_summary_users (team_id, user_context, last_evaluated_at)
        SELECT s.team_id, s.user_context, max(s.evaluated_at)
          FROM (SELECT NULL::uuid AS team_id, fe.user_context, fe.evaluated_at
                  FROM feature_evaluations fe
                 WHERE fe.user_context IN (SELECT unnest(touched))
                UNION ALL
                SELECT e.team_id, fe.user_context, fe.evaluated_at
                  FROM feature_evaluations fe JOIN environments e ON e.id = fe.environment_ref_id
                 WHERE fe.user_context IN (SELECT unnest(touched))) s
         GROUP BY 1, 2
        RETURNING team_id, last_evaluated_at)
    INSERT INTO feature_evaluation_summary_user_minutes AS h (team_id, minute, stripe, users)
    SELECT team_id, feature_evaluation_minute(last_evaluated_at),
           feature_evaluation_summary_stripe(), count(*)
      FROM back GROUP BY 1, 2 ORDER BY 1, 2
    ON CONFLICT (team_id, minute, stripe) DO UPDATE SET users = h.users + EXCLUDED.users;
END;
$$;

-- Changed or deleted records (a deleted environment clears their reference): their users, old
-- and new, are counted again.
CREATE FUNCTION recount_changed_feature_evaluation_users() RETURNS trigger
LANGUAGE plpgsql
AS $$
DECLARE
    touched VARCHAR[];
BEGIN
    IF TG_OP = 'DELETE' THEN
        SELECT array_agg(DISTINCT user_context) INTO touched
          FROM old_rows WHERE user_context IS NOT NULL;
    ELSE
        SELECT array_agg(DISTINCT user_context) INTO touched
          FROM (SELECT user_context FROM old_rows UNION ALL SELECT user_context FROM new_rows) t
         WHERE user_context IS NOT NULL;
    END IF;
    IF touched IS NOT NULL THEN
        PERFORM recount_feature_evaluation_summary_users(touched);
    END IF;
    RETURN NULL;
END;
$$;

CREATE FUNCTION empty_feature_evaluation_summary_users() RETURNS trigger
LANGUAGE plpgsql
AS $$
BEGIN
    TRUNCATE feature_evaluation_summary_users, feature_evaluation_summary_user_minutes;
    RETURN NULL;
END;
$$;

-- An environment moved to another team takes its records' users with it. Other changes of
-- environments touch no record.
CREATE FUNCTION recount_moved_environment_users() RETURNS trigger
LANGUAGE plpgsql
AS $$
DECLARE
    moved UUID[];
    touched VARCHAR[];
BEGIN
    SELECT array_agg(n.id) INTO moved
      FROM old_rows o JOIN new_rows n ON n.id = o.id
     WHERE n.team_id IS DISTINCT FROM o.team_id;
    IF moved IS NULL THEN
        RETURN NULL;
    END IF;
    SELECT array_agg(DISTINCT fe.user_context) INTO touched
      FROM feature_evaluations fe
     WHERE fe.environment_ref_id = ANY (moved) AND fe.user_context IS NOT NULL;
    IF touched IS NOT NULL THEN
        PERFORM recount_feature_evaluation_summary_users(touched);
    END IF;
    RETURN NULL;
END;
$$;

CREATE TRIGGER trg_feature_evaluations_users_roll_up_inserted
    AFTER INSERT ON feature_evaluations
    REFERENCING NEW TABLE AS inserted_rows
    FOR EACH STATEMENT EXECUTE FUNCTION roll_up_inserted_feature_evaluation_users();
CREATE TRIGGER trg_feature_evaluations_users_recount_updated
    AFTER UPDATE ON feature_evaluations
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION recount_changed_feature_evaluation_users();
CREATE TRIGGER trg_feature_evaluations_users_recount_deleted
    AFTER DELETE ON feature_evaluations
    REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION recount_changed_feature_evaluation_users();
CREATE TRIGGER trg_feature_evaluations_users_empty
    AFTER TRUNCATE ON feature_evaluations
    FOR EACH STATEMENT EXECUTE FUNCTION empty_feature_evaluation_summary_users();
CREATE TRIGGER trg_environments_recount_moved_users
    AFTER UPDATE ON environments
    REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION recount_moved_environment_users();

-- The records already stored.
INSERT INTO feature_evaluation_summary_users (team_id, user_context, last_evaluated_at)
SELECT NULL, user_context, max(evaluated_at)
  FROM feature_evaluations WHERE user_context IS NOT NULL
 GROUP BY user_context;
INSERT INTO feature_evaluation_summary_users (team_id, user_context, last_evaluated_at)
SELECT e.team_id, fe.user_context, max(fe.evaluated_at)
  FROM feature_evaluations fe JOIN environments e ON e.id = fe.environment_ref_id
 WHERE fe.user_context IS NOT NULL
 GROUP BY 1, 2;
INSERT INTO feature_evaluation_summary_user_minutes (team_id, minute, stripe, users)
SELECT team_id, feature_evaluation_minute(last_evaluated_at), 0, count(*)
  FROM feature_evaluation_summary_users
 GROUP BY 1, 2;
ANALYZE feature_evaluation_summary_users, feature_evaluation_summary_user_minutes;
