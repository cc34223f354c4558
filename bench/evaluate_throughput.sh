#!/usr/bin/env bash
# Throughput of POST /api/v1/evaluate through the whole server (authentication guard with a
# system-client token of the `evaluate` scope, body reading, the flag and its dependency closure
# loaded from PostgreSQL, the evaluation, the answer), against a bare Beast server that answers
# the same bytes, measured with wrk in one run. Prints both figures and their ratio.
#
# The flag evaluated is contextual, with a specific variant for one rule group and a weighted
# 50/50 split behind a rule group of two conditions, and depends on a simple flag that passes.
#
# Usage: bench/evaluate_throughput.sh [connections=64] [seconds=10] [wrk threads=2]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/lib/pg.sh

connections=${1:-64}
seconds=${2:-10}
wrk_threads=${3:-2}

scripts/setup
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF \
  -DQUORVEL_BUILD_BENCH=ON >/dev/null
cmake --build build-release -j4 --target quorvel-server bare_beast_server >/dev/null

source bench/lib/server.sh

bare_pid=""
cleanup() {
  if [[ -n "$bare_pid" ]]; then kill "$bare_pid" 2>/dev/null || true; wait "$bare_pid" 2>/dev/null || true; fi
  bench_stop_server
}
trap cleanup EXIT

bench_start_server "$root/build-release/quorvel-server"
http_port=$bench_http_port
api="http://127.0.0.1:$http_port/api/v1"

post() {  # post PATH JSON [TOKEN]: the answer's body; fails unless 2xx
  curl -fsS -X POST "$api$1" -H 'Content-Type: application/json' \
    ${3:+-H "Authorization: Bearer $3"} -d "$2"
}
field() {  # field NAME: the first string member NAME of the JSON on stdin
  sed -E "s/.*\"$1\":\"([^\"]+)\".*/\1/"
}

post /admins '{"username":"bench-admin","password":"bench-password-1","firstName":"Bench",
  "lastName":"Admin","email":"bench@example.com"}' >/dev/null
admin=$(post /auth/login '{"username":"bench-admin","password":"bench-password-1"}' | field token)
team=$(post /teams '{"name":"bench-team"}' "$admin" | field id)
token=$(post "/teams/$team/system-clients" '{"name":"bench-sdk","expiresAt":"2999-01-01T00:00:00Z",
  "scopes":["evaluate"]}' "$admin" | sed -E 's/.*"token":"([^"]+)".*/\1/')

# The flags go straight into the tables: the server's own flag endpoints are not what is
# measured here.
environment=$(cat /proc/sys/kernel/random/uuid)
database_url=$(pg_url "$bench_work/pg" "$(cat "$bench_work/pg/port")" quorvel)
psql -q -v ON_ERROR_STOP=1 "$database_url" -v team="$team" -v env="$environment" \
  -f bench/lib/evaluation_flags.sql

body="{\"featureKey\":\"checkout-layout\",\"targetingKey\":\"user-4711\",\"environmentId\":\"$environment\",\"context\":{\"plan\":\"pro\",\"email\":\"ann@example.com\",\"country\":\"de\",\"version\":\"1.4.2\"}}"

# The exact bytes of the real answer, for the bare server to repeat; it must be a weighted match.
curl -fsS -i -X POST "$api/evaluate" -H 'Content-Type: application/json' \
  -H "Authorization: Bearer $token" -d "$body" >"$bench_work/answer"
if ! grep -q '"reason":"TARGETING_MATCH"' "$bench_work/answer"; then
  echo "the evaluation did not match as intended:" >&2
  cat "$bench_work/answer" >&2
  exit 1
fi

cat >"$bench_work/evaluate.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $token"
LUA

threads=$(nproc)
bare_port=$(pg_free_port)
"$root/build-release/bench/bare_beast_server" "$bare_port" "$threads" "$bench_work/answer" &
bare_pid=$!
sleep 0.5

measure() {
  wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" -s "$bench_work/evaluate.lua" "$1" |
    awk '/Requests\/sec/ {print $2} /Non-2xx/ {print "non-2xx answers: " $4 > "/dev/stderr"}'
}

server=$(measure "$api/evaluate")
bare=$(measure "http://127.0.0.1:$bare_port/api/v1/evaluate")
ratio=$(awk -v s="$server" -v b="$bare" 'BEGIN { printf "%.1f", 100 * s / b }')

echo "connections: $connections, seconds: $seconds, server I/O threads: $threads"
echo "answer: $(tail -n 1 "$bench_work/answer")"
echo "server (POST /api/v1/evaluate): $server requests/s"
echo "bare Beast server (same bytes): $bare requests/s"
echo "server / bare: $ratio %"
