-- Kind of a flag, set by a user or classified by AI; it never affects evaluation.
ALTER TABLE features
    ADD COLUMN flag_kind TEXT
        CONSTRAINT features_flag_kind_check
        CHECK (flag_kind IN ('release', 'experiment', 'ops', 'permission', 'config')),
    ADD COLUMN flag_kind_source TEXT
        CONSTRAINT features_flag_kind_source_check
        CHECK (flag_kind_source IN ('ai', 'user')),
    ADD COLUMN flag_kind_confidence REAL;
