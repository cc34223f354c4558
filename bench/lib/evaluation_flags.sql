-- The flags both evaluation benchmarks evaluate, written straight into the tables (the server's
-- own flag endpoints are not what they measure). Variables: team, env.
--
-- checkout-layout is contextual, with a specific variant for one rule group and a weighted 50/50
-- split behind a rule group of two conditions, and depends on checkout-enabled, a simple flag
-- that passes.
--
-- checkout-express is checkout-layout's twin with the boolean variants off (false) and on (true):
-- the gRPC Evaluate answer carries only whether a flag is on, so the gRPC benchmarks evaluate it.
-- Its split is 30/70, which puts the benchmarks' targeting key (bucket 38.8) on "on".
INSERT INTO environments (id, name, active, team_id) VALUES (:'env', 'production', TRUE, :'team');
INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) VALUES
  ('e7a1b2c3-0000-4000-8000-000000000001', 'checkout-layout', 'Contextual', :'team', 'active'),
  ('e7a1b2c3-0000-4000-8000-000000000002', 'checkout-enabled', 'Simple', :'team', 'active'),
  ('e7a1b2c3-0000-4000-8000-000000000003', 'checkout-express', 'Contextual', :'team', 'active');
INSERT INTO feature_dependencies (feature_id, depends_on_id) VALUES
  ('e7a1b2c3-0000-4000-8000-000000000001', 'e7a1b2c3-0000-4000-8000-000000000002'),
  ('e7a1b2c3-0000-4000-8000-000000000003', 'e7a1b2c3-0000-4000-8000-000000000002');
INSERT INTO feature_variants (feature_id, control, value, value_type) VALUES
  ('e7a1b2c3-0000-4000-8000-000000000001', 'control', '{"columns": 2}', 'json'),
  ('e7a1b2c3-0000-4000-8000-000000000001', 'treatment', '{"columns": 3}', 'json'),
  ('e7a1b2c3-0000-4000-8000-000000000003', 'off', 'false', 'boolean'),
  ('e7a1b2c3-0000-4000-8000-000000000003', 'on', 'true', 'boolean');
INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, position,
                                      status, enabled) VALUES
  ('e7a1b2c3-0000-4000-8000-000000000011', 'e7a1b2c3-0000-4000-8000-000000000001', :'env', 0,
   'pos-0', 'DEPLOYED', TRUE),
  ('e7a1b2c3-0000-4000-8000-000000000012', 'e7a1b2c3-0000-4000-8000-000000000002', :'env', 0,
   'pos-0', 'DEPLOYED', TRUE),
  ('e7a1b2c3-0000-4000-8000-000000000013', 'e7a1b2c3-0000-4000-8000-000000000003', :'env', 0,
   'pos-0', 'DEPLOYED', TRUE);
INSERT INTO feature_stage_criteria (id, stage_id, priority, variant_selection_mode,
                                    selected_variant_control) VALUES
  ('e7a1b2c3-0000-4000-8000-000000000021', 'e7a1b2c3-0000-4000-8000-000000000011', 0,
   'SPECIFIC_VARIANT', 'control'),
  ('e7a1b2c3-0000-4000-8000-000000000022', 'e7a1b2c3-0000-4000-8000-000000000011', 1,
   'WEIGHTED_SPLIT', NULL),
  ('e7a1b2c3-0000-4000-8000-000000000023', 'e7a1b2c3-0000-4000-8000-000000000013', 0,
   'SPECIFIC_VARIANT', 'off'),
  ('e7a1b2c3-0000-4000-8000-000000000024', 'e7a1b2c3-0000-4000-8000-000000000013', 1,
   'WEIGHTED_SPLIT', NULL);
INSERT INTO variant_allocations (criteria_id, variant_control, weight) VALUES
  ('e7a1b2c3-0000-4000-8000-000000000022', 'control', 50),
  ('e7a1b2c3-0000-4000-8000-000000000022', 'treatment', 50),
  ('e7a1b2c3-0000-4000-8000-000000000024', 'off', 30),
  ('e7a1b2c3-0000-4000-8000-000000000024', 'on', 70);
INSERT INTO rule_groups (id, criteria_id, logic_operator) VALUES
  ('e7a1b2c3-0000-4000-8000-000000000031', 'e7a1b2c3-0000-4000-8000-000000000021', 'OR'),
  ('e7a1b2c3-0000-4000-8000-000000000032', 'e7a1b2c3-0000-4000-8000-000000000022', 'AND'),
  ('e7a1b2c3-0000-4000-8000-000000000033', 'e7a1b2c3-0000-4000-8000-000000000023', 'OR'),
  ('e7a1b2c3-0000-4000-8000-000000000034', 'e7a1b2c3-0000-4000-8000-000000000024', 'AND');
INSERT INTO rule_conditions (group_id, context_key, operator, value, order_index) VALUES
  ('e7a1b2c3-0000-4000-8000-000000000031', 'plan', 'EQUALS', '"enterprise"', 0),
  ('e7a1b2c3-0000-4000-8000-000000000031', 'email', 'ENDS_WITH', '"@example.org"', 1),
  ('e7a1b2c3-0000-4000-8000-000000000032', 'country', 'IN', '["de", "fr", "nl"]', 0),
  ('e7a1b2c3-0000-4000-8000-000000000032', 'version', 'SEMVER_GREATER_THAN', '"1.2.0"', 1),
  ('e7a1b2c3-0000-4000-8000-000000000033', 'plan', 'EQUALS', '"enterprise"', 0),
  ('e7a1b2c3-0000-4000-8000-000000000033', 'email', 'ENDS_WITH', '"@example.org"', 1),
  ('e7a1b2c3-0000-4000-8000-000000000034', 'country', 'IN', '["de", "fr", "nl"]', 0),
  ('e7a1b2c3-0000-4000-8000-000000000034', 'version', 'SEMVER_GREATER_THAN', '"1.2.0"', 1);
