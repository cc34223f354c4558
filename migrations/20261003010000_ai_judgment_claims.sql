-- Bookkeeping of the retry sweep shared by several server processes: the claim
-- count bounds retries, the claim time keeps a run in progress from being picked up twice.
ALTER TABLE ai_judgments
    ADD COLUMN claims INT NOT NULL DEFAULT 0,
    ADD COLUMN claimed_at TIMESTAMPTZ;
