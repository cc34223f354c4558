-- Binds a device approval to the access token that gave it: the approval
-- releases a session only while that token is not revoked. Approvals given
-- before this column existed have none and must be given again.
ALTER TABLE cli_device_authorizations
    ADD COLUMN approver_token_hash TEXT;
