#!/usr/bin/env bash
# One SDK client's key flooding metric ingestion while another team reads: `senders` connections
# each keep one POST /api/v1/metrics/track of 1,000 events (one numeric metric, every event
# stored when admitted) in flight for `seconds`, beside 2 connections reading the other team's
# metric definitions (GET /api/v1/teams/{id}/metrics: one statement on the shared pool). The
# reads are timed alone first, then under the flood. Prints the reports answered (stored, refused
# with 429, other), the events the table holds afterwards with its size on disk, and the readers'
# 50th and 99th percentile time alone and under the flood.
#
# Usage: bench/insight/metric_flood.sh [seconds=30] [senders=16] [config lines]
# e.g. bench/insight/metric_flood.sh 30 16 $'[metrics]\nevents_per_second = 100000'
# Environment: as bench/insight/metric_ingest.sh (QUORVEL_BENCH_BUILD, QUORVEL_BENCH_NO_BUILD,
# QUORVEL_BENCH_SERVER for an older build, QUORVEL_BENCH_SERVER_CPUS, QUORVEL_BENCH_CLIENT_CPUS).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh

seconds=${1:-30}
senders=${2:-16}
extra_config=${3:-}
bench_server_build quorvel-server
server_binary=${QUORVEL_BENCH_SERVER:-$build/quorvel-server}

source bench/lib/server.sh
source bench/lib/answers.sh
source bench/lib/evaluation_setup.sh

trap bench_stop_server EXIT
ulimit -n 65536 2>/dev/null || true

bench_start_server "$server_binary" "$extra_config"
bench_evaluation_caller
psql -q -v ON_ERROR_STOP=1 "$database_url" -c \
  "INSERT INTO environments (id, name, active, team_id) VALUES ('$environment', 'bench', TRUE, '$team')"
post "/teams/$team/metrics" '{"key":"clicks","name":"Clicks","metricType":"NUMERIC"}' \
  "$admin" >/dev/null
client_json=$(post "/teams/$team/clients" "{\"name\":\"bench-web\",\"environmentId\":\
\"$environment\",\"clientType\":\"WEB\",\"webOrigins\":[\"https://shop.example.com\"]}" "$admin")
client_id=$(echo "$client_json" | field id)
client_key=$(echo "$client_json" | field apiKey)
# The other team and what its readers see.
other=$(post /teams '{"name":"bench-readers"}' "$admin" | field id)
for key in signups revenue latency; do
  post "/teams/$other/metrics" "{\"key\":\"$key\",\"name\":\"$key\",\"metricType\":\"NUMERIC\"}" \
    "$admin" >/dev/null
done
# The readers' expected answer (bench_expect_answer sends a body, so it is kept by hand).
curl -sS -o "$bench_work/expected-read.body" -w '%{http_code}' "$api/teams/$other/metrics" \
  -H "Authorization: Bearer $admin" >"$bench_work/expected-read.status"
if [[ "$(cat "$bench_work/expected-read.status")" != 200 ]]; then
  echo "the read to time answered $(cat "$bench_work/expected-read.status")" >&2
  exit 1
fi

{
  bench_wrk_check read
  cat <<LUA
wrk.headers["Authorization"] = "Bearer $admin"
LUA
} >"$bench_work/read.lua"

cat >"$bench_work/flood.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args)
  local parts = {}
  for i = 1, 1000 do
    parts[i] = '{"metricKey":"clicks","userContext":"user-' .. i .. '","value":' .. i .. '}'
  end
  wrk.body = '{"clientId":"$client_id","clientSecret":"$client_key","events":[' ..
    table.concat(parts, ",") .. ']}'
  stored, refused, other = 0, 0, 0
end
function response(status, headers, body)
  if status == 200 then stored = stored + 1
  elseif status == 429 then refused = refused + 1
  else other = other + 1 end
end
function done(summary, latency, requests)
  local s, r, o = 0, 0, 0
  for _, thread in ipairs(threads) do
    s = s + thread:get("stored"); r = r + thread:get("refused"); o = o + thread:get("other")
  end
  o = o + summary.errors.connect + summary.errors.read + summary.errors.write +
    summary.errors.timeout
  local file = assert(io.open("$bench_work/flood.counts", "w"))
  file:write(s, " ", r, " ", o, "\n")
  file:close()
end
LUA

percentiles() {  # percentiles WRK_OUTPUT: "p50 X ms, p99 Y ms"
  awk "$bench_wrk_ms"'
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    END { printf "p50 %.2f ms, p99 %.2f ms", p50, p99 }' "$1"
}

read_seconds=10
"${bench_on_client_cpus[@]}" wrk -t1 -c2 -d"${read_seconds}s" --latency -s "$bench_work/read.lua" \
  "$api/teams/$other/metrics" >"$bench_work/read-alone.out"
bench_wrk_checked read "GET /api/v1/teams/{id}/metrics alone"

"${bench_on_client_cpus[@]}" wrk -t1 -c2 -d"${seconds}s" --latency -s "$bench_work/read.lua" \
  "$api/teams/$other/metrics" >"$bench_work/read-flood.out" &
reader=$!
"${bench_on_client_cpus[@]}" wrk -t4 -c"$senders" -d"${seconds}s" --timeout 30s \
  -s "$bench_work/flood.lua" "$api/metrics/track" >"$bench_work/flood.out"
wait "$reader"
bench_wrk_checked read "GET /api/v1/teams/{id}/metrics under the flood"
sleep 1

read -r stored refused unexpected <"$bench_work/flood.counts"
events=$(psql -tA "$database_url" -c "SELECT count(*) FROM metric_events")
bytes=$(psql -tA "$database_url" -c "SELECT pg_total_relation_size('metric_events')")
echo "flood: $seconds s from $senders connections, reports of 1000 events, processors: $(nproc)"
echo "reports answered: $stored stored, $refused refused (429), $unexpected other"
awk -v events="$events" -v bytes="$bytes" -v seconds="$seconds" 'BEGIN {
  printf "events in the table: %d (%.0f events/s), %.1f MB\n", events, events / seconds,
    bytes / 1048576 }'
echo "other team's reads alone: $(percentiles "$bench_work/read-alone.out")"
echo "other team's reads under the flood: $(percentiles "$bench_work/read-flood.out")"
