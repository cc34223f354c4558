-- A flag update may let two stages trade environments or order indexes. PostgreSQL checks a
-- unique constraint that is not deferrable row by row, so one statement that moves both
-- stages fails halfway through; declared DEFERRABLE INITIALLY IMMEDIATE the same constraints
-- are checked once at the end of each statement, as the SQL standard has it, and still never
-- later unless a transaction asks for it.
ALTER TABLE features_pipeline_stages
    DROP CONSTRAINT features_pipeline_stages_feature_id_environment_id_key,
    ADD CONSTRAINT features_pipeline_stages_feature_id_environment_id_key
        UNIQUE (feature_id, environment_id) DEFERRABLE INITIALLY IMMEDIATE,
    DROP CONSTRAINT features_pipeline_stages_feature_id_order_index_key,
    ADD CONSTRAINT features_pipeline_stages_feature_id_order_index_key
        UNIQUE (feature_id, order_index) DEFERRABLE INITIALLY IMMEDIATE;
