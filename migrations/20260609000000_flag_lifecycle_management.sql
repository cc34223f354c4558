-- Flags gain a draft stage and lose "permanent", which meant nothing beyond "active";
-- ownership, expiry and archive details support the clean-up of stale flags.
ALTER TABLE features DROP CONSTRAINT features_lifecycle_stage_check;

UPDATE features SET lifecycle_stage = 'active' WHERE lifecycle_stage = 'permanent';

ALTER TABLE features
    ADD CONSTRAINT features_lifecycle_stage_check
        CHECK (lifecycle_stage IN ('draft', 'active', 'deprecated', 'archived')),
    ADD COLUMN owner TEXT,
    ADD COLUMN expires_at TIMESTAMPTZ,
    ADD COLUMN cleanup_reason TEXT,
    ADD COLUMN archived_at TIMESTAMPTZ;
