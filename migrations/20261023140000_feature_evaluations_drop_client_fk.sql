-- Evaluation records keep the id of a deleted client; without this key, deleting a client
-- no longer has to look through (or lock) the very large evaluation table.
ALTER TABLE feature_evaluations DROP CONSTRAINT feature_evaluations_client_id_fkey;
