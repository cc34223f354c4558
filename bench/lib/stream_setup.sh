# The update streams the stream benches hold open, set up on the server whose REST API answers at
# $api. Sourced after bench/lib/server.sh, from the repository's root.

request() {  # request METHOD PATH JSON [TOKEN]: the answer's body; fails unless 2xx
  curl -fsS -X "$1" "$api$2" -H 'Content-Type: application/json' \
    ${4:+-H "Authorization: Bearer $4"} -d "$3"
}
field() {  # field NAME: the first string member NAME of the JSON on stdin
  sed -E "s/.*\"$1\":\"([^\"]+)\".*/\1/"
}

# The stage of bench-flag-01, the flag the benches change (PUT of its criteria).
bench_stream_stage=6f1c1e9a-0000-4000-9000-000000000001

# bench_stream_setup DATABASE_URL: an administrator, a team with twenty flags bench-flag-01 to
# bench-flag-20, each with a stage in one environment (written straight into the tables: the
# server's flag endpoints are not what is measured), and an SDK client of that environment. Sets
# admin (the administrator's token), team, environment, client_id and client_key.
bench_stream_setup() {
  local database_url=$1 client_json
  request POST /admins '{"username":"bench-admin","password":"bench-password-1","firstName":"Bench",
    "lastName":"Admin","email":"bench@example.com"}' >/dev/null
  admin=$(request POST /auth/login '{"username":"bench-admin","password":"bench-password-1"}' |
    field token)
  team=$(request POST /teams '{"name":"bench-team"}' "$admin" | field id)
  environment=$(cat /proc/sys/kernel/random/uuid)
  psql -q -v ON_ERROR_STOP=1 "$database_url" -v team="$team" -v env="$environment" <<'SQL'
INSERT INTO environments (id, name, active, team_id) VALUES (:'env', 'production', TRUE, :'team');
INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage)
  SELECT ('6f1c1e9a-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid,
         'bench-flag-' || lpad(n::text, 2, '0'), 'Simple', :'team', 'active'
  FROM generate_series(1, 20) AS n;
INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, position,
                                      status, enabled)
  SELECT ('6f1c1e9a-0000-4000-9000-' || lpad(n::text, 12, '0'))::uuid,
         ('6f1c1e9a-0000-4000-8000-' || lpad(n::text, 12, '0'))::uuid, :'env', 0, 'pos-0',
         'DEPLOYED', TRUE
  FROM generate_series(1, 20) AS n;
SQL
  client_json=$(request POST "/teams/$team/clients" \
    "{\"name\":\"bench-sdk\",\"environmentId\":\"$environment\",\"clientType\":\"BACKEND\"}" \
    "$admin")
  client_id=$(echo "$client_json" | field id)
  client_key=$(echo "$client_json" | field apiKey)
}
