# The evaluation the evaluate benches measure, set up on the server that bench_start_server
# started. Sourced after bench/lib/server.sh and bench/lib/answers.sh, from the repository's root.

post() {  # post PATH JSON [TOKEN]: the answer's body; fails unless 2xx
  curl -fsS -X POST "$api$1" -H 'Content-Type: application/json' \
    ${3:+-H "Authorization: Bearer $3"} -d "$2"
}
field() {  # field NAME: the first string member NAME of the JSON on stdin
  sed -E "s/.*\"$1\":\"([^\"]+)\".*/\1/"
}

# bench_evaluation_caller: sets api, admin (an administrator's token), team, token (a system
# client of the team with the `evaluate` scope), environment (a fresh id for the caller's flags to
# use) and database_url (for writing flags straight into the tables: the server's own flag
# endpoints are not what is measured).
bench_evaluation_caller() {
  api="http://127.0.0.1:$bench_http_port/api/v1"
  post /admins '{"username":"bench-admin","password":"bench-password-1","firstName":"Bench",
    "lastName":"Admin","email":"bench@example.com"}' >/dev/null
  admin=$(post /auth/login '{"username":"bench-admin","password":"bench-password-1"}' | field token)
  team=$(post /teams '{"name":"bench-team"}' "$admin" | field id)
  token=$(post "/teams/$team/system-clients" '{"name":"bench-sdk","expiresAt":"2999-01-01T00:00:00Z",
    "scopes":["evaluate"]}' "$admin" | sed -E 's/.*"token":"([^"]+)".*/\1/')
  environment=$(cat /proc/sys/kernel/random/uuid)
  database_url=$(pg_url "$bench_work/pg" "$(cat "$bench_work/pg/port")" quorvel)
}

# bench_evaluation_setup: bench_evaluation_caller, then the flags of
# bench/lib/evaluation_flags.sql and a gRPC SDK client of their environment; sets also grpc_port,
# client_id, client_key and body (the REST evaluate body), keeps the one expected REST answer
# (bench_expect_answer "evaluate") and writes its exact bytes, head included, to
# $bench_work/answer for a bare server to repeat. Fails unless the evaluation matches as intended.
bench_evaluation_setup() {
  bench_evaluation_caller
  grpc_port=$(sed -nE 's/^grpc_addr = "127.0.0.1:([0-9]+)"/\1/p' "$bench_work/run/config.toml")
  psql -q -v ON_ERROR_STOP=1 "$database_url" -v team="$team" -v env="$environment" \
    -f bench/lib/evaluation_flags.sql
  client_json=$(post "/teams/$team/clients" \
    "{\"name\":\"bench-grpc\",\"environmentId\":\"$environment\",\"clientType\":\"BACKEND\"}" \
    "$admin")
  client_id=$(echo "$client_json" | field id)
  client_key=$(echo "$client_json" | field apiKey)

  body="{\"featureKey\":\"checkout-layout\",\"targetingKey\":\"user-4711\",\"environmentId\":\
\"$environment\",\"context\":{\"plan\":\"pro\",\"email\":\"ann@example.com\",\"country\":\"de\",\
\"version\":\"1.4.2\"}}"

  printf '%s' "$body" >"$bench_work/evaluate.json"
  # Every answer must be this one: 200 and a weighted match.
  bench_expect_answer evaluate 200 "$bench_work/evaluate.json" -X POST "$api/evaluate" \
    -H 'Content-Type: application/json' -H "Authorization: Bearer $token"
  if ! grep -q '"reason":"TARGETING_MATCH"' "$bench_work/expected-evaluate.body"; then
    echo "the evaluation did not match as intended:" >&2
    cat "$bench_work/expected-evaluate.body" >&2
    return 1
  fi
  # The exact bytes of the real answer, head included, for the bare server to repeat.
  curl -fsS -i -X POST "$api/evaluate" -H 'Content-Type: application/json' \
    -H "Authorization: Bearer $token" -d "$body" >"$bench_work/answer"
}

# bench_evaluate_wrk_script BODY TOKEN: writes $bench_work/evaluate.lua, wrk's script that posts
# BODY to the evaluate endpoint as TOKEN's caller and counts every answer other than the expected
# one (bench_wrk_check).
bench_evaluate_wrk_script() {
  {
    cat <<LUA
wrk.method = "POST"
wrk.body = '$1'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $2"
LUA
    bench_wrk_check evaluate
  } >"$bench_work/evaluate.lua"
}
