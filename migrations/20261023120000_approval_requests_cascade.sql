-- A flag's approval requests go with the flag (the application refuses to delete a flag
-- while one of its requests is pending, so only closed requests are removed this way).
ALTER TABLE approval_requests
    DROP CONSTRAINT approval_requests_feature_id_fkey,
    ADD CONSTRAINT approval_requests_feature_id_fkey FOREIGN KEY (feature_id)
        REFERENCES features (id) ON DELETE CASCADE;
