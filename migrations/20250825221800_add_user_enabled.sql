-- The one flag every authentication check reads; existing accounts stay usable.

ALTER TABLE users ADD COLUMN enabled BOOLEAN NOT NULL DEFAULT TRUE;
