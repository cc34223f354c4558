-- A flag's latest evaluation time is written by the usage counts, as its window counts are: a
-- change of it alone says nothing about what the flag answers, and announcing it would have
-- every server read the flag again each time the counts are written (and hand the browsers
-- polling the flag's environment a new tag for an unchanged answer).
DROP TRIGGER quorvel_changes_update ON features;
CREATE TRIGGER quorvel_changes_update AFTER UPDATE ON features
    REFERENCING OLD TABLE AS quorvel_old_rows NEW TABLE AS quorvel_new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION quorvel_announce_changes(
        'SELECT r.team_id, r.id, r.id, NULL::uuid FROM %1$s r',
        '{evaluation_count_7d,evaluation_count_30d,evaluation_count_90d,last_evaluated_at}');
