-- Team names are unique without regard to letter case. The endpoints check this before they
-- write, but two requests can pass that check together; this index decides the race.

-- Names that differ only in letter case cannot be merged or renamed without asking their
-- owners, so an installation that has such teams stops here and names them.
DO $$
DECLARE
    clashes TEXT;
BEGIN
    SELECT string_agg(format('%L', name), ', ' ORDER BY lower(name), name)
      INTO clashes
      FROM teams
     WHERE lower(name) IN (SELECT lower(name) FROM teams GROUP BY lower(name) HAVING count(*) > 1);
    IF clashes IS NOT NULL THEN
        RAISE EXCEPTION 'Team names must differ in more than letter case; rename these teams first: %',
            clashes;
    END IF;
END
$$;

CREATE UNIQUE INDEX teams_name_lower_key ON teams (lower(name));
