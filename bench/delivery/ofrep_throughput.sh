#!/usr/bin/env bash
# The OpenFeature remote-evaluation endpoints beside POST /api/v1/evaluate, in one run, on the
# same server, with the same wrk load at the same concurrency (pin the server and the load with
# QUORVEL_BENCH_SERVER_CPUS and QUORVEL_BENCH_CLIENT_CPUS, as bench/lib/server.sh reads them):
#  - REST:   POST /api/v1/evaluate of checkout-layout (a system client's token);
#  - single: POST /ofrep/v1/evaluate/flags/checkout-layout with the same context (an SDK
#            client's key);
#  - 304:    POST /ofrep/v1/evaluate/flags whose If-None-Match names the current tag;
#  - bulk:   POST /ofrep/v1/evaluate/flags answered in full: 500 flags of the environment
#            (checkout-layout and its two neighbours of bench/lib/evaluation_flags.sql, and 497
#            simple flags, each with a criterion of one rule group that the context matches).
# Prints calls/s, the 99th percentile latency and the server's CPU time per call of each, then
# single / REST and 304 / REST in percent and what one bulk answer costs in single answers
# (single calls/s over bulk calls/s). A load that got any answer other than the expected one
# stops the run with no figure.
#
# Usage: bench/delivery/ofrep_throughput.sh [connections=64] [seconds=10] [wrk threads=2]
# Environment: as bench/delivery/evaluate_throughput.sh (QUORVEL_BENCH_BUILD,
# QUORVEL_BENCH_NO_BUILD, QUORVEL_BENCH_SERVER, QUORVEL_BENCH_SERVER_CPUS,
# QUORVEL_BENCH_CLIENT_CPUS).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh

connections=${1:-64}
seconds=${2:-10}
wrk_threads=${3:-2}
bench_server_build quorvel-server
server_binary=${QUORVEL_BENCH_SERVER:-$build/quorvel-server}

source bench/lib/server.sh
source bench/lib/answers.sh
source bench/lib/evaluation_setup.sh

trap bench_stop_server EXIT
ulimit -n 65536 2>/dev/null || true

bench_start_server "$server_binary"
bench_evaluation_setup
root="http://127.0.0.1:$bench_http_port"

# 497 more flags in the environment, each with a criterion that the bench's context matches.
psql -q -v ON_ERROR_STOP=1 "$database_url" -v team="$team" -v env="$environment" <<'SQL'
CREATE TEMP TABLE bulk_flags AS
  SELECT gen_random_uuid() AS id, gen_random_uuid() AS stage, gen_random_uuid() AS criterion,
         gen_random_uuid() AS grp, n
  FROM generate_series(1, 497) AS n;
INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage)
  SELECT id, 'bulk-flag-' || lpad(n::text, 3, '0'), 'Simple', :'team', 'active' FROM bulk_flags;
INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, position,
                                      status, enabled)
  SELECT stage, id, :'env', 0, 'pos-0', 'DEPLOYED', TRUE FROM bulk_flags;
INSERT INTO feature_stage_criteria (id, stage_id, priority, variant_selection_mode,
                                    selected_variant_control)
  SELECT criterion, stage, 0, 'WEIGHTED_SPLIT', NULL FROM bulk_flags;
INSERT INTO rule_groups (id, criteria_id, logic_operator)
  SELECT grp, criterion, 'AND' FROM bulk_flags;
INSERT INTO rule_conditions (group_id, context_key, operator, value, order_index)
  SELECT grp, 'country', 'IN', '["de", "fr", "it"]', 0 FROM bulk_flags;
SQL

context='{"targetingKey":"user-4711","plan":"pro","email":"ann@example.com","country":"de","version":"1.4.2"}'
ofrep_body="{\"context\":$context}"
printf '%s' "$ofrep_body" >"$bench_work/ofrep.json"

bench_expect_answer single 200 "$bench_work/ofrep.json" -X POST \
  "$root/ofrep/v1/evaluate/flags/checkout-layout" -H 'Content-Type: application/json' \
  -H "X-API-Key: $client_key"
bench_expect_answer bulk 200 "$bench_work/ofrep.json" -X POST "$root/ofrep/v1/evaluate/flags" \
  -H 'Content-Type: application/json' -H "X-API-Key: $client_key"
flags=$(grep -o '"key":' "$bench_work/expected-bulk.body" | wc -l)
if [[ "$flags" != 500 ]]; then
  echo "the bulk answer holds $flags flags, not 500" >&2
  exit 1
fi
tag=$(curl -fsS -D - -o /dev/null -X POST "$root/ofrep/v1/evaluate/flags" \
  -H 'Content-Type: application/json' -H "X-API-Key: $client_key" -d "$ofrep_body" |
  sed -nE 's/^[Ee][Tt][Aa][Gg]: *([^\r]*)\r?$/\1/p')
bench_expect_answer unchanged 304 "$bench_work/ofrep.json" -X POST \
  "$root/ofrep/v1/evaluate/flags" -H 'Content-Type: application/json' \
  -H "X-API-Key: $client_key" -H "If-None-Match: $tag"
# curl writes no file for an answer without a body.
touch "$bench_work/expected-unchanged.body"

lua() {  # lua NAME BODY HEADER...: a wrk script posting BODY with the headers, checked as NAME
  local name=$1 payload=$2
  shift 2
  echo 'wrk.method = "POST"'
  echo "wrk.body = '$payload'"
  echo 'wrk.headers["Content-Type"] = "application/json"'
  for header in "$@"; do
    echo "wrk.headers[\"${header%%:*}\"] = '${header#*: }'"
  done
  bench_wrk_check "$name"
}
lua evaluate "$body" "Authorization: Bearer $token" >"$bench_work/evaluate.lua"
lua single "$ofrep_body" "X-API-Key: $client_key" >"$bench_work/single.lua"
lua unchanged "$ofrep_body" "X-API-Key: $client_key" "If-None-Match: $tag" \
  >"$bench_work/unchanged.lua"
lua bulk "$ofrep_body" "X-API-Key: $client_key" >"$bench_work/bulk.lua"

cpu_ticks() {  # cpu_ticks PID: the user and system CPU time the process used so far, in ticks
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

# Prints "<calls/s> <p99 in ms> <CPU us per call>"; fails unless every answer was NAME's.
calls() {  # calls NAME URL
  local before after
  before=$(cpu_ticks "$bench_server_pid")
  "${bench_on_client_cpus[@]}" wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" --latency \
    -s "$bench_work/$1.lua" "$2" >"$bench_work/wrk.out" || return 1
  after=$(cpu_ticks "$bench_server_pid")
  bench_wrk_checked "$1" "$1" || return 1
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" "$bench_wrk_ms"'
    /^ +99%/ { p99 = ms($2) }
    /Requests\/sec/ { calls = $2 }
    / requests in / { total = $1 }
    END { printf "%d %.3f %.1f\n", calls, p99, ticks * 1000000 / hz / total }' "$bench_work/wrk.out"
}

# Warm-up: the snapshot of the team and the key are read once before anything is measured.
calls single "$root/ofrep/v1/evaluate/flags/checkout-layout" >/dev/null

figures=$(calls evaluate "$api/evaluate")
read -r rest rest_p99 rest_cpu <<<"$figures"
figures=$(calls single "$root/ofrep/v1/evaluate/flags/checkout-layout")
read -r single single_p99 single_cpu <<<"$figures"
figures=$(calls unchanged "$root/ofrep/v1/evaluate/flags")
read -r unchanged unchanged_p99 unchanged_cpu <<<"$figures"
figures=$(calls bulk "$root/ofrep/v1/evaluate/flags")
read -r bulk bulk_p99 bulk_cpu <<<"$figures"

ratio() { awk -v s="$1" -v b="$2" 'BEGIN { printf "%.1f", 100 * s / b }'; }

echo "connections: $connections, seconds: $seconds per load, bulk answer: $flags flags," \
  "$(stat -c %s "$bench_work/expected-bulk.body") bytes"
printf '%-40s %10s calls/s  p99 %8s ms  CPU %8s us/call\n' \
  "POST /api/v1/evaluate" "$rest" "$rest_p99" "$rest_cpu" \
  "OFREP single flag" "$single" "$single_p99" "$single_cpu" \
  "OFREP bulk, If-None-Match current (304)" "$unchanged" "$unchanged_p99" "$unchanged_cpu" \
  "OFREP bulk, 500 flags (200)" "$bulk" "$bulk_p99" "$bulk_cpu"
echo "single / REST: $(ratio "$single" "$rest") % (at least 95)"
echo "304 / REST: $(ratio "$unchanged" "$rest") % (at least 90)"
echo "one bulk answer costs $(awk -v s="$single" -v b="$bulk" 'BEGIN { printf "%.1f", s / b }') \
single answers by rate, $(awk -v s="$single_cpu" -v b="$bulk_cpu" 'BEGIN { printf "%.1f", b / s }') \
by CPU (at most 250)"
