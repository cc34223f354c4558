-- Kill switch of a flag, with an optional scheduled rollback of an activated switch.

ALTER TABLE features
    ADD COLUMN kill_switch_enabled BOOLEAN NOT NULL DEFAULT true,
    ADD COLUMN kill_switch_activated_at TIMESTAMPTZ,
    ADD COLUMN rollback_scheduled_at TIMESTAMPTZ;

-- The name reads backwards: true means the flag is enabled, false that the kill switch has been activated.
COMMENT ON COLUMN features.kill_switch_enabled IS 'true: the flag is enabled (kill switch not activated); false: the kill switch is activated and the flag is off';
COMMENT ON COLUMN features.rollback_scheduled_at IS 'when an activated kill switch is to be rolled back';

CREATE INDEX idx_features_kill_switch_enabled ON features (kill_switch_enabled);
-- Only flags with a pending rollback are scanned by the rollback loop.
CREATE INDEX idx_features_rollback_scheduled ON features (rollback_scheduled_at) WHERE rollback_scheduled_at IS NOT NULL;
