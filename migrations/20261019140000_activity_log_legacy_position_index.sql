-- Entries written before positions existed are exported in (created_at, id) order.
CREATE INDEX activity_log_legacy_position_idx ON activity_log (created_at, id) WHERE tx_id IS NULL;
