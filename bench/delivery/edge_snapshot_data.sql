-- The team the edge snapshot benchmark exports, written straight into the tables. Variables:
-- team. 5,000 flags with three stages each (one per environment); every stage has a criterion
-- with one rule group of one condition; every third flag is contextual with two variants and a
-- 50/50 split; 500 enabled SDK clients, every fifth a Web client.
INSERT INTO environments (id, name, active, team_id)
SELECT gen_random_uuid(), 'env-' || n, TRUE, :'team' FROM generate_series(1, 3) n;

INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage)
SELECT gen_random_uuid(), format('flag-%s', lpad(n::text, 5, '0')),
       CASE WHEN n % 3 = 0 THEN 'Contextual' ELSE 'Simple' END, :'team', 'active'
FROM generate_series(1, 5000) n;

INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, position,
                                      status, enabled)
SELECT gen_random_uuid(), f.id, e.id, e.ord - 1, 'pos-' || (e.ord - 1), 'DEPLOYED', TRUE
FROM features f
CROSS JOIN (SELECT id, row_number() OVER (ORDER BY name) AS ord
            FROM environments WHERE team_id = :'team') e
WHERE f.team_id = :'team';

INSERT INTO feature_stage_criteria (id, stage_id, priority, variant_selection_mode)
SELECT gen_random_uuid(), s.id, 0, 'WEIGHTED_SPLIT'
FROM features_pipeline_stages s JOIN features f ON f.id = s.feature_id
WHERE f.team_id = :'team';

INSERT INTO rule_groups (id, criteria_id, logic_operator)
SELECT gen_random_uuid(), c.id, 'AND'
FROM feature_stage_criteria c
JOIN features_pipeline_stages s ON s.id = c.stage_id
JOIN features f ON f.id = s.feature_id
WHERE f.team_id = :'team';

INSERT INTO rule_conditions (group_id, context_key, operator, value, order_index)
SELECT g.id, 'country', 'IN', '["nz", "au", "de"]', 0
FROM rule_groups g
JOIN feature_stage_criteria c ON c.id = g.criteria_id
JOIN features_pipeline_stages s ON s.id = c.stage_id
JOIN features f ON f.id = s.feature_id
WHERE f.team_id = :'team';

INSERT INTO feature_variants (feature_id, control, value, value_type)
SELECT f.id, v.control, v.value::jsonb, 'json'
FROM features f
CROSS JOIN (VALUES ('control', '{"columns": 2}'), ('treatment', '{"columns": 3}')) v(control, value)
WHERE f.team_id = :'team' AND f.feature_type = 'Contextual';

INSERT INTO variant_allocations (criteria_id, variant_control, weight)
SELECT c.id, v.control, 50
FROM feature_stage_criteria c
JOIN features_pipeline_stages s ON s.id = c.stage_id
JOIN features f ON f.id = s.feature_id
CROSS JOIN (VALUES ('control'), ('treatment')) v(control)
WHERE f.team_id = :'team' AND f.feature_type = 'Contextual';

INSERT INTO clients (id, team_id, environment_id, name, enabled, client_type, api_key_hash)
SELECT gen_random_uuid(), :'team',
       (SELECT id FROM environments WHERE team_id = :'team' ORDER BY name LIMIT 1),
       'client-' || n, TRUE, CASE WHEN n % 5 = 0 THEN 'Web' ELSE 'Backend' END,
       encode(sha256(convert_to('bench-key-' || n, 'UTF8')), 'hex')
FROM generate_series(1, 500) n;

-- Statistics as a long-lived database has them, so that the plans are those of production.
ANALYZE;
