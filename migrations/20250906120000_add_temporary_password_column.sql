-- A temporary password must be changed before the account can be used for anything else.

ALTER TABLE users ADD COLUMN is_temporary_password BOOLEAN NOT NULL DEFAULT FALSE;
