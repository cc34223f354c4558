#!/usr/bin/env bash
# gRPC delivery of the built server, measured in one run.
#
# Update streams: STREAMS StreamUpdates calls held open on one server (spread over CONNECTIONS
# connections), then one committed flag change made through the REST API (PUT of a stage's
# criteria, which publishes the flag after its commit). Reports the server's resident memory per
# idle stream, and the p50, p99 and max latency from the change to its receipt on every stream,
# counted both from the moment the request was sent and from the moment its answer (the commit
# done) came back. STREAMS 0 leaves this part out.
#
# Evaluate: then, with the streams closed, the throughput of the Evaluate call through the whole
# server (request decoding, the SDK client's credential check, the flag and its dependency
# closure, the evaluation, the answer) against a bare grpc++ unary server answering the same
# bytes, with the same client (grpc_evaluate_load: grpc++ callback calls over a few connections)
# at the same concurrency. The two are measured in ROUNDS alternating rounds (the order flipped
# every round, so that a drift of the shared machine falls on both alike); each round prints both
# figures, their ratio and the processors each server and the load kept busy, and the run ends
# with the ratios' range and median. A load that keeps its processors busy measures itself rather
# than the servers: give it more (QUORVEL_BENCH_CLIENT_CPUS) or the servers fewer.
#
# Usage: bench/delivery/grpc_delivery.sh [streams=10000] [connections=100] [evaluate concurrency=64]
#          [evaluate seconds=10] [evaluate connections=4] [rounds=5]
# Environment: as bench/lib/server.sh (QUORVEL_BENCH_SERVER_CPUS for both servers,
# QUORVEL_BENCH_CLIENT_CPUS for the loads) and bench/lib/build.sh; QUORVEL_BENCH_SERVER, another
# server binary to measure with the same clients and bare server (an older build, for a
# before/after comparison).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh

streams=${1:-10000}
connections=${2:-100}
evaluate_concurrency=${3:-64}
evaluate_seconds=${4:-10}
evaluate_connections=${5:-4}
rounds=${6:-5}
bench_server_build quorvel-server grpc_stream_clients bare_grpc_server grpc_evaluate_load
server_binary=${QUORVEL_BENCH_SERVER:-$build/quorvel-server}

source bench/lib/server.sh
source bench/lib/stream_setup.sh
bare_pid=""
cleanup() {
  if [[ -n "$bare_pid" ]]; then kill "$bare_pid" 2>/dev/null || true; wait "$bare_pid" 2>/dev/null || true; fi
  bench_stop_server
}
trap cleanup EXIT

# One file descriptor per connection on both sides, and then some.
ulimit -n 65536 2>/dev/null || true

bench_start_server "$server_binary"
api="http://127.0.0.1:$bench_http_port/api/v1"
grpc_port=$(sed -nE 's/^grpc_addr = "127.0.0.1:([0-9]+)"/\1/p' "$bench_work/run/config.toml")

rss_kib() {
  awk '/^VmRSS:/ {print $2}' "/proc/$bench_server_pid/status"
}

database_url=$bench_database_url
bench_stream_setup "$database_url"

if ((streams > 0)); then
  rss_before=$(rss_kib)
  coproc CLIENTS { "$build/bench/grpc_stream_clients" "127.0.0.1:$grpc_port" "$client_id" \
    "$client_key" "$streams" "$connections" bench-flag-01 2>"$bench_work/clients.err"; }
  clients_pid=$CLIENTS_PID
  if ! read -r ready _ <&"${CLIENTS[0]}" || [[ "$ready" != ready ]]; then
    echo "the streams did not open:" >&2
    cat "$bench_work/clients.err" >&2
    exit 1
  fi
  sleep 2  # let the snapshots' garbage settle: what stays is what idle streams hold
  rss_idle=$(rss_kib)

  sent=$(date +%s%N)
  request PUT "/stages/$bench_stream_stage/criteria" \
    '[{"priority":0}]' "$admin" >/dev/null
  answered=$(date +%s%N)
  echo "$sent $answered" >&"${CLIENTS[1]}"
  results=$(cat <&"${CLIENTS[0]}")
  wait "$clients_pid" || { echo "$results"; cat "$bench_work/clients.err" >&2; exit 1; }

  echo "update streams: $streams over $connections connections, one server"
  echo "$results"
  awk -v b="$rss_before" -v i="$rss_idle" -v n="$streams" 'BEGIN {
    printf "server resident memory: %.1f MiB before the streams, %.1f MiB with them idle\n", b / 1024, i / 1024
    printf "memory per idle stream: %.1f KiB\n", (i - b) / n }'
fi

# --- Evaluate ---------------------------------------------------------------------------------
# The evaluation benchmarks' flags in a team of their own, with an SDK client of its environment.
evaluate_team=$(request POST /teams '{"name":"bench-evaluate-team"}' "$admin" | field id)
evaluate_environment=$(cat /proc/sys/kernel/random/uuid)
psql -q -v ON_ERROR_STOP=1 "$database_url" -v team="$evaluate_team" -v env="$evaluate_environment" \
  -f bench/lib/evaluation_flags.sql
client_json=$(request POST "/teams/$evaluate_team/clients" \
  "{\"name\":\"bench-evaluate\",\"environmentId\":\"$evaluate_environment\",\"clientType\":\"BACKEND\"}" \
  "$admin")
evaluate_client=$(echo "$client_json" | field id)
evaluate_key=$(echo "$client_json" | field apiKey)

load="$build/bench/grpc_evaluate_load"
answer="$bench_work/evaluate.answer"
"$load" "127.0.0.1:$grpc_port" "$evaluate_client" "$evaluate_key" "$evaluate_environment" 1 0 1 \
  --save "$answer"
bare_port=$(pg_free_port)
"${bench_on_server_cpus[@]}" "$build/bench/bare_grpc_server" "$bare_port" "$answer" &
bare_pid=$!
sleep 0.5

cpu_ticks() {  # cpu_ticks PID: the user and system CPU time the process used so far, in ticks
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}
hz=$(getconf CLK_TCK)

# evaluate_calls TARGET PID: "<calls/s> <processors the server PID kept busy> <the load's>"
evaluate_calls() {
  local before after figures calls p99 load_busy
  before=$(cpu_ticks "$2")
  figures=$("${bench_on_client_cpus[@]}" "$load" "$1" "$evaluate_client" "$evaluate_key" \
    "$evaluate_environment" "$evaluate_concurrency" "$evaluate_seconds" "$evaluate_connections" \
    --expect "$answer") || return 1
  after=$(cpu_ticks "$2")
  read -r calls p99 load_busy <<<"$figures"
  awk -v c="$calls" -v t=$((after - before)) -v hz="$hz" -v s="$evaluate_seconds" \
    -v l="$load_busy" 'BEGIN { printf "%d %.2f %.2f\n", c, t / hz / s, l }'
}

echo "Evaluate: $evaluate_concurrency calls in flight over $evaluate_connections connections, \
$evaluate_seconds s per server and round; answer of $(stat -c %s "$answer") bytes; servers on \
processors ${QUORVEL_BENCH_SERVER_CPUS:-any}, load on ${QUORVEL_BENCH_CLIENT_CPUS:-any}"
ratios=()
for round in $(seq 1 "$rounds"); do
  # Assigned before they are read, so that a load with unexpected answers stops the script.
  if ((round % 2)); then
    server_figures=$(evaluate_calls "127.0.0.1:$grpc_port" "$bench_server_pid")
    bare_figures=$(evaluate_calls "127.0.0.1:$bare_port" "$bare_pid")
  else
    bare_figures=$(evaluate_calls "127.0.0.1:$bare_port" "$bare_pid")
    server_figures=$(evaluate_calls "127.0.0.1:$grpc_port" "$bench_server_pid")
  fi
  read -r server_calls server_busy server_load <<<"$server_figures"
  read -r bare_calls bare_busy bare_load <<<"$bare_figures"
  ratio=$(awk -v s="$server_calls" -v b="$bare_calls" 'BEGIN { printf "%.1f", 100 * s / b }')
  ratios+=("$ratio")
  echo "round $round: server $server_calls calls/s (server $server_busy processors busy, load \
$server_load), bare $bare_calls calls/s (bare $bare_busy, load $bare_load), server / bare $ratio %"
done
printf '%s\n' "${ratios[@]}" | sort -n | awk '
  { r[NR] = $1 }
  END {
    median = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
    printf "server / bare over %d rounds: %.1f to %.1f %%, median %.1f %%\n", NR, r[1], r[NR], median
  }'
