-- Compound targeting rules: groups of conditions on context attributes, per criterion.

CREATE TABLE rule_groups (
    id             UUID        NOT NULL DEFAULT gen_random_uuid(),
    criteria_id    UUID        NOT NULL,
    logic_operator VARCHAR(10) NOT NULL,
    created_at     TIMESTAMPTZ DEFAULT CURRENT_TIMESTAMP,
    updated_at     TIMESTAMPTZ DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT rule_groups_pkey PRIMARY KEY (id),
    CONSTRAINT rule_groups_logic_operator_check CHECK (logic_operator IN ('AND', 'OR')),
    CONSTRAINT rule_groups_criteria_id_fkey FOREIGN KEY (criteria_id) REFERENCES feature_stage_criteria (id) ON DELETE CASCADE
);

CREATE INDEX idx_rule_groups_criteria ON rule_groups (criteria_id);

COMMENT ON TABLE rule_groups IS 'Groups of conditions combined with AND/OR logic operators';
COMMENT ON COLUMN rule_groups.logic_operator IS 'Boolean operator: AND (all conditions must match) or OR (at least one must match)';

CREATE TABLE rule_conditions (
    id          UUID         NOT NULL DEFAULT gen_random_uuid(),
    group_id    UUID         NOT NULL,
    context_key VARCHAR(100) NOT NULL,
    operator    VARCHAR(50)  NOT NULL,
    value       JSONB        NOT NULL,
    order_index INT          NOT NULL DEFAULT 0,
    created_at  TIMESTAMPTZ  DEFAULT CURRENT_TIMESTAMP,
    updated_at  TIMESTAMPTZ  DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT rule_conditions_pkey PRIMARY KEY (id),
    CONSTRAINT valid_operator CHECK (operator IN (
        'EQUALS',
        'NOT_EQUALS',
        'GREATER_THAN',
        'LESS_THAN',
        'GREATER_THAN_OR_EQUAL',
        'LESS_THAN_OR_EQUAL',
        'CONTAINS',
        'STARTS_WITH',
        'ENDS_WITH',
        'REGEX',
        'IN',
        'NOT_IN',
        'SEMVER_GREATER_THAN',
        'SEMVER_LESS_THAN'
    )),
    CONSTRAINT rule_conditions_group_id_fkey FOREIGN KEY (group_id) REFERENCES rule_groups (id) ON DELETE CASCADE
);

CREATE INDEX idx_rule_conditions_group ON rule_conditions (group_id, order_index);
CREATE INDEX idx_rule_conditions_context_key ON rule_conditions (context_key);

COMMENT ON TABLE rule_conditions IS 'Individual conditions within a rule group';
COMMENT ON COLUMN rule_conditions.value IS 'JSONB value to compare against (supports arrays for IN/NOT_IN operators)';
COMMENT ON COLUMN rule_conditions.order_index IS 'Display order of conditions within a group (lower values first)';
