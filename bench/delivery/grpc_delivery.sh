#!/usr/bin/env bash
# gRPC delivery of the built server, measured in one run.
#
# Update streams: STREAMS StreamUpdates calls held open on one server (spread over CONNECTIONS
# connections), then one committed flag change made through the REST API (PUT of a stage's
# criteria, which publishes the flag after its commit). Reports the server's resident memory per
# idle stream, and the p50, p99 and max latency from the change to its receipt on every stream,
# counted both from the moment the request was sent and from the moment its answer (the commit
# done) came back.
#
# Evaluate: then, with the streams closed, the throughput of the Evaluate call through the whole
# server (request decoding, the SDK client's credential check against the store, the flag and
# its dependency closure loaded from PostgreSQL, the evaluation, the answer) against a bare
# grpc++ unary server answering the same bytes, with the same client (grpc_evaluate_load: grpc++
# callback calls over a few connections) at the same concurrency; both figures and their ratio.
#
# Usage: bench/delivery/grpc_delivery.sh [streams=10000] [connections=100] [evaluate concurrency=64]
#          [evaluate seconds=10] [evaluate connections=4]
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh

streams=${1:-10000}
connections=${2:-100}
evaluate_concurrency=${3:-64}
evaluate_seconds=${4:-10}
evaluate_connections=${5:-4}
bench_server_build quorvel-server grpc_stream_clients bare_grpc_server grpc_evaluate_load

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

bench_start_server "$build/quorvel-server"
api="http://127.0.0.1:$bench_http_port/api/v1"
grpc_port=$(sed -nE 's/^grpc_addr = "127.0.0.1:([0-9]+)"/\1/p' "$bench_work/run/config.toml")

rss_kib() {
  awk '/^VmRSS:/ {print $2}' "/proc/$bench_server_pid/status"
}

database_url=$bench_database_url
bench_stream_setup "$database_url"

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
"$build/bench/bare_grpc_server" "$bare_port" "$answer" &
bare_pid=$!
sleep 0.5

evaluate_calls() {  # evaluate_calls TARGET: calls per second (the load also prints its p99)
  "$load" "$1" "$evaluate_client" "$evaluate_key" "$evaluate_environment" \
    "$evaluate_concurrency" "$evaluate_seconds" "$evaluate_connections" --expect "$answer" |
    awk '{print $1}'
}
server_calls=$(evaluate_calls "127.0.0.1:$grpc_port")
bare_calls=$(evaluate_calls "127.0.0.1:$bare_port")

echo "Evaluate: $evaluate_concurrency calls in flight over $evaluate_connections connections, \
$evaluate_seconds s per server; answer of $(stat -c %s "$answer") bytes"
echo "server (Evaluate): $server_calls calls/s"
echo "bare grpc++ unary server (same bytes): $bare_calls calls/s"
awk -v s="$server_calls" -v b="$bare_calls" 'BEGIN { printf "server / bare: %.1f %%\n", 100 * s / b }'
