-- Flag keys are unique within a team without regard to letter case. Creation and update check
-- this before they write, but two requests can pass that check together; this index decides
-- the race.

-- Keys that differ only in letter case are referenced by SDKs and code, so they cannot be
-- renamed without asking their owners: an installation that has such flags stops here and
-- names them.
DO $$
DECLARE
    clashes TEXT;
BEGIN
    SELECT string_agg(format('%L', key), ', ' ORDER BY team_id, lower(key), key)
      INTO clashes
      FROM features f
     WHERE (team_id, lower(key)) IN (SELECT team_id, lower(key) FROM features
                                      GROUP BY team_id, lower(key) HAVING count(*) > 1);
    IF clashes IS NOT NULL THEN
        RAISE EXCEPTION 'Flag keys of a team must differ in more than letter case; rename these flags first: %',
            clashes;
    END IF;
END
$$;

CREATE UNIQUE INDEX features_team_key_lower_key ON features (team_id, lower(key));
