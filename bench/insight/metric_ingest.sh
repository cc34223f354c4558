#!/usr/bin/env bash
# Metric ingestion through the whole server: POST /api/v1/metrics/track (the SDK route: body
# reading, the event conversion, the client's credentials, the metric definitions, the
# environment check and the batch stored in one transaction), driven by wrk with `senders`
# connections each keeping one batch in flight. Every batch holds 100 events of one numeric
# metric for users drawn from 1,000, two variants of one flag and the client's environment, so
# that every event is stored. Prints events/s and batches/s answered as stored (and the count the
# table holds afterwards), and the 50th and 99th percentile time of one batch; a run that got
# any answer other than {"processed":100} stops with no figure. The client's quota of events
# ([metrics]) is raised out of the way: this measures the store, bench/insight/metric_flood.sh the quota.
#
# Usage: bench/insight/metric_ingest.sh [senders=16] [seconds=20] [wrk threads=4]
# Environment: QUORVEL_BENCH_BUILD, the build folder (build-release); QUORVEL_BENCH_NO_BUILD=1
# measures it as it is; QUORVEL_BENCH_SERVER, another server binary to measure (an older build,
# for a before/after comparison); QUORVEL_BENCH_SERVER_CPUS and QUORVEL_BENCH_CLIENT_CPUS, the
# processors of the server and of the load (bench/lib/server.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh

senders=${1:-16}
seconds=${2:-20}
wrk_threads=${3:-4}
bench_server_build quorvel-server
server_binary=${QUORVEL_BENCH_SERVER:-$build/quorvel-server}

source bench/lib/server.sh
source bench/lib/answers.sh
source bench/lib/evaluation_setup.sh

trap bench_stop_server EXIT
ulimit -n 65536 2>/dev/null || true

unlimited=$'[metrics]\nevents_per_second = 4294967295\nevents_burst = 4294967295'
bench_start_server "$server_binary" "$unlimited"
bench_evaluation_caller
environment=$(cat /proc/sys/kernel/random/uuid)
psql -q -v ON_ERROR_STOP=1 "$database_url" -c \
  "INSERT INTO environments (id, name, active, team_id) VALUES ('$environment', 'bench', TRUE, '$team')"
post "/teams/$team/metrics" '{"key":"latency","name":"Latency","metricType":"DURATION",
  "unit":"ms"}' "$admin" >/dev/null
client_json=$(post "/teams/$team/clients" \
  "{\"name\":\"bench-metrics\",\"environmentId\":\"$environment\",\"clientType\":\"BACKEND\"}" \
  "$admin")
client_id=$(echo "$client_json" | field id)
client_key=$(echo "$client_json" | field apiKey)

# One batch as wrk sends it, for the expected answer.
batch() {  # batch FIRST_USER: 100 events for users FIRST_USER, FIRST_USER + 1, ...
  local events="" i
  for i in $(seq 0 99); do
    events+="${events:+,}{\"metricKey\":\"latency\",\"featureKey\":\"checkout\",\"environmentId\":\
\"$environment\",\"userContext\":\"user-$((($1 + i) % 1000))\",\"variant\":\"v$((i % 2))\",\
\"value\":$((i * 7 % 500)).5}"
  done
  printf '{"clientId":"%s","clientSecret":"%s","events":[%s]}' "$client_id" "$client_key" "$events"
}
batch 0 >"$bench_work/batch.json"
bench_expect_answer ingest 200 "$bench_work/batch.json" -X POST "$api/metrics/track" \
  -H 'Content-Type: application/json'
if [[ "$(cat "$bench_work/expected-ingest.body")" != '{"processed":100}' ]]; then
  echo "the batch was not stored whole: $(cat "$bench_work/expected-ingest.body")" >&2
  exit 1
fi

{
  cat <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local head = '{"clientId":"$client_id","clientSecret":"$client_key","events":['
local event_head = '{"metricKey":"latency","featureKey":"checkout","environmentId":"$environment","userContext":"user-'
local parts = {}
request = function()
  for i = 1, 100 do
    parts[i] = event_head .. math.random(0, 999) .. '","variant":"v' .. (i % 2) ..
      '","value":' .. (math.random() * 500) .. '}'
  end
  return wrk.format(nil, nil, nil, head .. table.concat(parts, ",") .. "]}")
end
LUA
  bench_wrk_check ingest
} >"$bench_work/ingest.lua"

count_events() {
  psql -tA "$database_url" -c "SELECT count(*) FROM metric_events"
}
before=$(count_events)
"${bench_on_client_cpus[@]}" wrk -t"$wrk_threads" -c"$senders" -d"${seconds}s" --latency \
  -s "$bench_work/ingest.lua" "$api/metrics/track" >"$bench_work/wrk.out"
sleep 1
after=$(count_events)
bench_wrk_checked ingest "POST /api/v1/metrics/track"

awk -v stored=$((after - before)) -v senders="$senders" -v threads="$(nproc)" "$bench_wrk_ms"'
  /^ +50%/ { p50 = ms($2) }
  /^ +99%/ { p99 = ms($2) }
  / requests in / { batches = $1; sub(/,$/, "", $4); duration = ms($4) / 1000 }
  END {
    printf "senders: %d, batches of 100 events, %.1f s, processors: %d\n", senders, duration, threads
    # Batches still in flight when the load stops are stored but not answered within the
    # duration: the rate counts the answered ones.
    printf "events answered as stored: %d (in the table: %d), %d events/s, %d batches/s\n",
      batches * 100, stored, batches * 100 / duration, batches / duration
    printf "per batch: p50 %.2f ms, p99 %.2f ms\n", p50, p99
  }' "$bench_work/wrk.out"
