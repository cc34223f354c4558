-- Rotation grace for signing secrets: a deactivated secret keeps verifying its
-- tokens for one access-token lifetime, unless it was revoked outright.
-- Secrets deactivated before these columns existed keep both NULL and verify nothing.
ALTER TABLE jwt_secrets
    ADD COLUMN deactivated_at TIMESTAMPTZ,
    ADD COLUMN revoked_at TIMESTAMPTZ;
