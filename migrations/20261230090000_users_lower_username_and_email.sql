-- Accounts are looked up by user name and by e-mail without regard to letter case (a free user
-- name for a provisioned account, the owner of an address); without these indexes each such
-- lookup reads the whole table.
CREATE INDEX idx_users_lower_username ON users (lower(username));
CREATE INDEX idx_users_lower_email ON users (lower(email));
