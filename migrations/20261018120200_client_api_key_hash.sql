-- SDK client keys are kept only as lowercase hexadecimal SHA-256 digests; a
-- presented key is hashed the same way, so existing keys keep working.
-- The unique constraint keeps its name clients_api_key_key.
ALTER TABLE clients
    RENAME COLUMN api_key TO api_key_hash;

UPDATE clients
SET api_key_hash = encode(sha256(convert_to(api_key_hash, 'UTF8')), 'hex');
