-- Once an administrator edits the default branch or browse URL template of a repository,
-- uploads must stop overwriting them.
ALTER TABLE code_ref_repositories ADD COLUMN settings_pinned BOOLEAN NOT NULL DEFAULT false;
