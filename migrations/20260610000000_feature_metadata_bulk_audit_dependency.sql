-- Descriptive metadata of a flag, and the indexes behind the team-wide flag listings and bulk
-- edits, the approval audit of a flag and the reverse dependency lookup.
ALTER TABLE features
    ADD COLUMN purpose TEXT,
    ADD COLUMN reference_url TEXT,
    ADD COLUMN tags TEXT[] NOT NULL DEFAULT '{}';

CREATE INDEX idx_features_lifecycle_visibility ON features (team_id, lifecycle_stage, expires_at);
CREATE INDEX idx_features_owner ON features (team_id, owner);
CREATE INDEX idx_features_expiry ON features (team_id, expires_at);
CREATE INDEX idx_features_tags ON features USING GIN (tags);

-- "Which flags depend on this one" is asked before every delete and archive.
CREATE INDEX idx_feature_dependencies_depends_on
    ON feature_dependencies (depends_on_id);

CREATE INDEX idx_approval_requests_feature_status
    ON approval_requests (feature_id, status, created_at DESC);
