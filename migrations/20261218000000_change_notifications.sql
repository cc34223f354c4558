-- Every committed change of a table that the servers copy into memory is announced on the
-- channel "quorvel_changes", one notification per changed row:
--   "<table>|<team id>|<row id>|<feature id>|<user id>", an id the row does not lead to empty.
-- The notifications are sent inside the writing transaction, so PostgreSQL delivers them to
-- every listening server exactly when (and only if) that transaction commits.
--
-- The triggers fire once per statement and read the statement's changed rows from its
-- transition tables, so a bulk statement costs one set-based query and one notification per
-- distinct set of ids (PostgreSQL also folds identical notifications of one transaction).
-- An update announces the ids of the old and of the new rows, so a row moved between owners
-- (a stage moved to another flag) reaches the caches of both.
--
-- A statement that changed something also sets the session setting "quorvel.changed", which
-- the server reads (and clears) before it commits: a transaction that changed nothing watched
-- then costs no wait for its own notifications. PostgreSQL undoes the setting with the
-- transaction or savepoint that rolls back, just as it drops that transaction's notifications.
--
-- Arguments of the trigger function: the query of the ids, with %1$s standing for the
-- transition table; and, for tables written on every use or by the usage roll-up, the columns
-- whose change alone is not worth announcing (last-use times, evaluation counts).
CREATE FUNCTION quorvel_announce_changes() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    ids text := TG_ARGV[0];
    source text;
    unchanged boolean;
    announced bigint;
BEGIN
    IF TG_OP = 'UPDATE' AND TG_NARGS > 1 THEN
        EXECUTE 'SELECT NOT EXISTS (SELECT to_jsonb(n) - $1 FROM quorvel_new_rows n '
                'EXCEPT ALL SELECT to_jsonb(o) - $1 FROM quorvel_old_rows o)'
            INTO unchanged USING TG_ARGV[1]::text[];
        IF unchanged THEN
            RETURN NULL;
        END IF;
    END IF;

    IF TG_OP = 'INSERT' THEN
        source := format(ids, 'quorvel_new_rows');
    ELSIF TG_OP = 'DELETE' THEN
        source := format(ids, 'quorvel_old_rows');
    ELSE
        source := format(ids, 'quorvel_new_rows') || ' UNION ' || format(ids, 'quorvel_old_rows');
    END IF;

    EXECUTE format(
        'SELECT pg_notify(''quorvel_changes'', concat(%L, ''|'', t.team_id, ''|'', t.row_id, '
        '''|'', t.feature_id, ''|'', t.user_id)) '
        'FROM (SELECT DISTINCT * FROM (%s) AS s (team_id, row_id, feature_id, user_id)) AS t',
        TG_TABLE_NAME, source);
    GET DIAGNOSTICS announced = ROW_COUNT;
    IF announced > 0 THEN
        PERFORM set_config('quorvel.changed', '1', false);
    END IF;
    RETURN NULL;
END;
$$;

-- The three statement triggers of one table.
CREATE FUNCTION quorvel_watch_table(watched text, ids text, ignored text[] DEFAULT NULL)
RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
    arguments text := quote_literal(ids);
BEGIN
    IF ignored IS NOT NULL THEN
        arguments := arguments || ', ' || quote_literal(ignored::text);
    END IF;
    EXECUTE format(
        'CREATE TRIGGER quorvel_changes_insert AFTER INSERT ON %I '
        'REFERENCING NEW TABLE AS quorvel_new_rows '
        'FOR EACH STATEMENT EXECUTE FUNCTION quorvel_announce_changes(%s)', watched, arguments);
    EXECUTE format(
        'CREATE TRIGGER quorvel_changes_update AFTER UPDATE ON %I '
        'REFERENCING OLD TABLE AS quorvel_old_rows NEW TABLE AS quorvel_new_rows '
        'FOR EACH STATEMENT EXECUTE FUNCTION quorvel_announce_changes(%s)', watched, arguments);
    EXECUTE format(
        'CREATE TRIGGER quorvel_changes_delete AFTER DELETE ON %I '
        'REFERENCING OLD TABLE AS quorvel_old_rows '
        'FOR EACH STATEMENT EXECUTE FUNCTION quorvel_announce_changes(%s)', watched, arguments);
END;
$$;

-- Each query yields (team id, row id, feature id, user id). Where a table has no id of its
-- own, the row id is the other end of the link (a dependency's target, a stage's context, a
-- user's role, a web origin's client). Team and feature are looked up through the parents
-- where the row does not carry them; a parent deleted by the same cascade leaves them empty,
-- and the parent's own notification names them.
SELECT quorvel_watch_table('teams',
    'SELECT r.id, r.id, NULL::uuid, NULL::uuid FROM %1$s r');
SELECT quorvel_watch_table('environments',
    'SELECT r.team_id, r.id, NULL::uuid, NULL::uuid FROM %1$s r');
SELECT quorvel_watch_table('features',
    'SELECT r.team_id, r.id, r.id, NULL::uuid FROM %1$s r',
    ARRAY['evaluation_count_7d', 'evaluation_count_30d', 'evaluation_count_90d']);
SELECT quorvel_watch_table('features_pipeline_stages',
    'SELECT f.team_id, r.id, r.feature_id, NULL::uuid FROM %1$s r '
    'LEFT JOIN features f ON f.id = r.feature_id');
SELECT quorvel_watch_table('feature_dependencies',
    'SELECT f.team_id, r.depends_on_id, r.feature_id, NULL::uuid FROM %1$s r '
    'LEFT JOIN features f ON f.id = r.feature_id');
SELECT quorvel_watch_table('feature_variants',
    'SELECT f.team_id, r.id, r.feature_id, NULL::uuid FROM %1$s r '
    'LEFT JOIN features f ON f.id = r.feature_id');
SELECT quorvel_watch_table('feature_stage_contexts',
    'SELECT f.team_id, r.context_id, s.feature_id, NULL::uuid FROM %1$s r '
    'LEFT JOIN features_pipeline_stages s ON s.id = r.stage_id '
    'LEFT JOIN features f ON f.id = s.feature_id');
SELECT quorvel_watch_table('feature_stage_criteria',
    'SELECT f.team_id, r.id, s.feature_id, NULL::uuid FROM %1$s r '
    'LEFT JOIN features_pipeline_stages s ON s.id = r.stage_id '
    'LEFT JOIN features f ON f.id = s.feature_id');
SELECT quorvel_watch_table('rule_groups',
    'SELECT f.team_id, r.id, s.feature_id, NULL::uuid FROM %1$s r '
    'LEFT JOIN feature_stage_criteria c ON c.id = r.criteria_id '
    'LEFT JOIN features_pipeline_stages s ON s.id = c.stage_id '
    'LEFT JOIN features f ON f.id = s.feature_id');
SELECT quorvel_watch_table('rule_conditions',
    'SELECT f.team_id, r.id, s.feature_id, NULL::uuid FROM %1$s r '
    'LEFT JOIN rule_groups g ON g.id = r.group_id '
    'LEFT JOIN feature_stage_criteria c ON c.id = g.criteria_id '
    'LEFT JOIN features_pipeline_stages s ON s.id = c.stage_id '
    'LEFT JOIN features f ON f.id = s.feature_id');
SELECT quorvel_watch_table('variant_allocations',
    'SELECT f.team_id, r.id, s.feature_id, NULL::uuid FROM %1$s r '
    'LEFT JOIN feature_stage_criteria c ON c.id = r.criteria_id '
    'LEFT JOIN features_pipeline_stages s ON s.id = c.stage_id '
    'LEFT JOIN features f ON f.id = s.feature_id');
SELECT quorvel_watch_table('contexts',
    'SELECT r.team_id, r.id, NULL::uuid, NULL::uuid FROM %1$s r');
SELECT quorvel_watch_table('context_entries',
    'SELECT c.team_id, r.id, NULL::uuid, NULL::uuid FROM %1$s r '
    'LEFT JOIN contexts c ON c.id = r.context_id');
SELECT quorvel_watch_table('clients',
    'SELECT r.team_id, r.id, NULL::uuid, NULL::uuid FROM %1$s r');
SELECT quorvel_watch_table('client_web_origins',
    'SELECT c.team_id, r.client_id, NULL::uuid, NULL::uuid FROM %1$s r '
    'LEFT JOIN clients c ON c.id = r.client_id');
SELECT quorvel_watch_table('users',
    'SELECT NULL::uuid, r.id, NULL::uuid, r.id FROM %1$s r',
    ARRAY['last_login', 'updated_at']);
SELECT quorvel_watch_table('user_teams',
    'SELECT r.team_id, NULL::uuid, NULL::uuid, r.user_id FROM %1$s r');
SELECT quorvel_watch_table('user_roles',
    'SELECT NULL::uuid, r.role_id, NULL::uuid, r.user_id FROM %1$s r');
SELECT quorvel_watch_table('roles',
    'SELECT NULL::uuid, r.id, NULL::uuid, NULL::uuid FROM %1$s r');
SELECT quorvel_watch_table('jwt_tokens',
    'SELECT NULL::uuid, r.id, NULL::uuid, r.user_id FROM %1$s r');
SELECT quorvel_watch_table('system_clients',
    'SELECT r.team_id, r.id, NULL::uuid, NULL::uuid FROM %1$s r',
    ARRAY['last_used_at']);
SELECT quorvel_watch_table('system_client_tokens',
    'SELECT c.team_id, r.id, NULL::uuid, NULL::uuid FROM %1$s r '
    'LEFT JOIN system_clients c ON c.id = r.system_client_id',
    ARRAY['last_used_at']);
SELECT quorvel_watch_table('user_flag_assignments',
    'SELECT f.team_id, NULL::uuid, r.feature_id, NULL::uuid FROM %1$s r '
    'LEFT JOIN features f ON f.id = r.feature_id');
SELECT quorvel_watch_table('pipeline_stages',
    'SELECT p.team_id, r.id, NULL::uuid, NULL::uuid FROM %1$s r '
    'LEFT JOIN pipelines p ON p.id = r.pipeline_id');

DROP FUNCTION quorvel_watch_table(text, text, text[]);
