-- Every SDK client now belongs to one environment of its team.
ALTER TABLE clients ADD COLUMN environment_id UUID;

-- A team with clients but no environment gets one, so that every client can be placed.
INSERT INTO environments (id, name, active, team_id, environment_type)
SELECT gen_random_uuid(), 'Default', TRUE, t.team_id, 'Development'
  FROM (SELECT DISTINCT team_id FROM clients) AS t
 WHERE NOT EXISTS (SELECT 1 FROM environments e WHERE e.team_id = t.team_id);

-- Prefer the team's active environment with the smallest id, else any with the smallest id.
UPDATE clients c
   SET environment_id = (SELECT e.id
                           FROM environments e
                          WHERE e.team_id = c.team_id
                          ORDER BY e.active DESC, e.id
                          LIMIT 1)
 WHERE c.environment_id IS NULL;

ALTER TABLE clients
    ALTER COLUMN environment_id SET NOT NULL,
    -- An environment in use by a client must not disappear from under it.
    ADD CONSTRAINT clients_environment_id_fkey
        FOREIGN KEY (environment_id) REFERENCES environments (id) ON DELETE RESTRICT;

CREATE INDEX idx_clients_environment_id ON clients (environment_id);
