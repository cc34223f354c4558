-- Counts failed reconciliations of a request, so that retries stop and a person decides.
ALTER TABLE approval_requests
    ADD COLUMN reconcile_failures INT NOT NULL DEFAULT 0;
