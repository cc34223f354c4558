-- SSO login for the command-line tool: the one-time code goes to the tool's
-- loopback address and is bound to the tool's PKCE challenge.
ALTER TABLE sso_login_states
    ADD COLUMN cli_redirect_uri TEXT,
    ADD COLUMN cli_code_challenge TEXT;

ALTER TABLE sso_login_codes
    ADD COLUMN code_challenge TEXT;
