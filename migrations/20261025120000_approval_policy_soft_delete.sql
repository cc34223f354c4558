-- Policies are deleted softly: their requests keep pointing at them (that key has no
-- delete rule) and still need the policy for their history and team.
ALTER TABLE approval_policies ADD COLUMN deleted_at TIMESTAMPTZ;

COMMENT ON COLUMN approval_policies.deleted_at IS
    'NULL while the policy is live; set by a delete, which keeps the row for the requests that refer to it.';
