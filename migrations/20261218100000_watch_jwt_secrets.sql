-- Signing secrets join the announced tables: a rotation, deactivation or revocation reaches the
-- servers' copies of the secrets when it commits, instead of the servers reading every secret
-- again at short intervals (which, under load, sent a burst of reads to the database each time).
-- The row id is the secret's, which is the key id of the tokens it signed.
CREATE TRIGGER quorvel_changes_insert AFTER INSERT ON jwt_secrets
    REFERENCING NEW TABLE AS quorvel_new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION quorvel_announce_changes(
        'SELECT NULL::uuid, r.id, NULL::uuid, NULL::uuid FROM %1$s r');
CREATE TRIGGER quorvel_changes_update AFTER UPDATE ON jwt_secrets
    REFERENCING OLD TABLE AS quorvel_old_rows NEW TABLE AS quorvel_new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION quorvel_announce_changes(
        'SELECT NULL::uuid, r.id, NULL::uuid, NULL::uuid FROM %1$s r');
CREATE TRIGGER quorvel_changes_delete AFTER DELETE ON jwt_secrets
    REFERENCING OLD TABLE AS quorvel_old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION quorvel_announce_changes(
        'SELECT NULL::uuid, r.id, NULL::uuid, NULL::uuid FROM %1$s r');
