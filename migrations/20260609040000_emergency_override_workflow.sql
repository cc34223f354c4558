-- An emergency override bypasses the normal approval path for a limited time; who applied it
-- and why is kept on the flag.
ALTER TABLE features
    ADD COLUMN emergency_override_reason TEXT,
    ADD COLUMN emergency_override_expires_at TIMESTAMPTZ,
    ADD COLUMN emergency_override_actor_id UUID,
    ADD COLUMN emergency_override_applied_at TIMESTAMPTZ,
    ADD CONSTRAINT features_emergency_override_actor_id_fkey
        FOREIGN KEY (emergency_override_actor_id) REFERENCES users (id) ON DELETE SET NULL;

-- The expiry sweep only looks at flags with an override.
CREATE INDEX idx_features_emergency_override_expires_at
    ON features (emergency_override_expires_at)
    WHERE emergency_override_expires_at IS NOT NULL;
