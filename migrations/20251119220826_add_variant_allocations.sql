-- Weighted split of a flag's variants within one criterion.

CREATE TABLE variant_allocations (
    id              UUID         NOT NULL DEFAULT gen_random_uuid(),
    criteria_id     UUID         NOT NULL,
    -- A control of the flag's variants; not bound by a key, a variant may be removed while still allocated.
    variant_control VARCHAR(100) NOT NULL,
    weight          INT          NOT NULL,
    created_at      TIMESTAMPTZ  DEFAULT CURRENT_TIMESTAMP,
    updated_at      TIMESTAMPTZ  DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT variant_allocations_pkey PRIMARY KEY (id),
    CONSTRAINT variant_allocations_criteria_id_variant_control_key UNIQUE (criteria_id, variant_control),
    CONSTRAINT variant_allocations_weight_check CHECK (weight >= 0 AND weight <= 100),
    CONSTRAINT variant_allocations_criteria_id_fkey FOREIGN KEY (criteria_id) REFERENCES feature_stage_criteria (id) ON DELETE CASCADE
);

CREATE INDEX idx_variant_allocations_criteria ON variant_allocations (criteria_id);

COMMENT ON COLUMN variant_allocations.weight IS 'percent of the criterion''s traffic; the weights of a criterion add up to at most 100';

-- Runs after the row is written, so it sees every row of the statement: a multi-row insert whose
-- total exceeds 100 fails as a whole. Weights below 100 in total are allowed.
CREATE OR REPLACE FUNCTION check_allocation_weights() RETURNS TRIGGER AS $$
DECLARE
    total_weight BIGINT;
BEGIN
    -- Writers of one criterion's allocations take turns, so two concurrent transactions cannot
    -- each stay under 100 while together exceeding it.
    PERFORM 1 FROM feature_stage_criteria WHERE id = NEW.criteria_id FOR NO KEY UPDATE;

    SELECT COALESCE(SUM(weight), 0) INTO total_weight
    FROM variant_allocations
    WHERE criteria_id = NEW.criteria_id;

    IF total_weight > 100 THEN
        RAISE EXCEPTION 'Total weight for criteria % exceeds 100 (current total: %)', NEW.criteria_id, total_weight;
    END IF;

    RETURN NEW;
END;
$$ LANGUAGE plpgsql;

COMMENT ON FUNCTION check_allocation_weights() IS 'rejects allocations whose weights for one criterion add up to more than 100';

CREATE TRIGGER validate_allocation_weights
    AFTER INSERT OR UPDATE ON variant_allocations
    FOR EACH ROW
    EXECUTE FUNCTION check_allocation_weights();
