-- Environment type, by which approval policies and freeze windows are scoped.
ALTER TABLE environments
    ADD COLUMN environment_type VARCHAR(50) NOT NULL DEFAULT 'Development';

-- Existing environments named like production are taken to be production.
UPDATE environments
   SET environment_type = 'Production'
 WHERE lower(name) IN ('production', 'prod', 'live', 'prd');

CREATE INDEX idx_environments_type ON environments (environment_type);
