-- The order SCIM lists a provider's users and groups in (creation time, then id), as indexes:
-- a page deep in a large provider's list then skips index entries instead of sorting every
-- live row, and the users' total is counted from the same index.
CREATE INDEX idx_scim_users_provider_listing ON scim_users (provider_id, created_at, user_id)
    WHERE deleted_at IS NULL;
CREATE INDEX idx_scim_groups_provider_listing ON scim_groups (provider_id, created_at, id);
