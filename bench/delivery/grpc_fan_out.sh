#!/usr/bin/env bash
# One change's way to many update streams: the server against a bare grpc++ fan-out of the same
# bytes with the same number of writer threads, in one run.
#
# For each writer count W: each server binary runs on W cores (the server deals its streams over
# a few writers per core it may use), STREAMS StreamUpdates calls are held open on it over
# CONNECTIONS connections, and one committed flag change is made through the REST API (PUT of a
# stage's criteria, which publishes the flag after its commit); then bare_grpc_fan_out runs on
# the same W cores with W writer threads and sends the update the server delivered to the same
# number of streams. The clients run on the cores left over. Reports, per run, the p50, p99 and
# max latency from the change's answer (for the bare fan-out: from the signal that starts it) to
# its receipt on every stream (and from the request sent), and the resident memory per idle
# stream of the server and of the bare fan-out (the floor grpc++ itself sets).
#
# Usage: bench/delivery/grpc_fan_out.sh [streams=10000] [connections=100] [writer counts="1 6"]
#   QUORVEL_BENCH_BARE_PER_CORE="1 4" runs the bare fan-out once per value, with value x W writer
#   threads on its W cores (default 1; 4 matches the server's writers per core).
#   QUORVEL_BENCH_BEFORE="path/to/quorvel-server ..." also measures those binaries first (earlier
#   builds, for before and after figures from one run).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh

streams=${1:-10000}
connections=${2:-100}
writer_counts=${3:-"1 6"}
cores=$(nproc)
bench_server_build quorvel-server grpc_stream_clients bare_grpc_fan_out

source bench/lib/server.sh
source bench/lib/stream_setup.sh
bare_pid=""
# The run's own files (the delivered update, the clients' errors, the send counts, the servers'
# wrappers), removed on every way out.
scratch=$(mktemp -d /tmp/quorvel-fan-out.XXXXXX)
cleanup() {
  if [[ -n "$bare_pid" ]]; then kill "$bare_pid" 2>/dev/null || true; wait "$bare_pid" 2>/dev/null || true; fi
  bench_stop_server
  rm -rf "$scratch"
}
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || true

clients="$build/bench/grpc_stream_clients"
message=$scratch/message

# run_streams TARGET CLIENT_ID SECRET CORES TRIGGER [--save FILE]: opens the streams, runs TRIGGER
# (which prints "<sent_ns> <answered_ns>") once they are ready, and prints the latencies.
run_streams() {
  local target=$1 client_id=$2 secret=$3 client_cores=$4 trigger=$5
  shift 5
  coproc CLIENTS { taskset -c "$client_cores" "$clients" "$target" "$client_id" "$secret" \
    "$streams" "$connections" bench-flag-01 "$@" 2>"$scratch/clients.err"; }
  local pid=$CLIENTS_PID ready
  if ! read -r ready _ <&"${CLIENTS[0]}" || [[ "$ready" != ready ]]; then
    echo "the streams did not open:" >&2
    cat "$scratch/clients.err" >&2
    exit 1
  fi
  sleep 2  # let the snapshots' garbage settle: what stays is what idle streams hold
  [[ -n "${on_idle:-}" ]] && $on_idle
  $trigger >&"${CLIENTS[1]}"
  local results
  results=$(cat <&"${CLIENTS[0]}")
  wait "$pid" || { echo "$results"; cat "$scratch/clients.err" >&2; exit 1; }
  echo "$results" | grep -E "received|latency from"
}

# count_sends PID: with QUORVEL_BENCH_COUNT_SENDS=1, counts the process's sendmsg calls from now
# until report_idle_and_writes (perf, where the kernel lets it; the counting slows every system
# call, so the latencies of such a run are not comparable with others). A fan-out that lets
# grpc++ put several streams' messages into one write of their connection makes fewer than one
# per stream.
sends_file=$scratch/sends
perf_pid=""
count_sends() {
  perf_pid=""
  [[ -n "${QUORVEL_BENCH_COUNT_SENDS:-}" ]] && command -v perf >/dev/null || return 0
  perf stat -x, -e syscalls:sys_enter_sendmsg -p "$1" -o "$sends_file" 2>/dev/null &
  perf_pid=$!
  sleep 0.5
}

# The memory the idle streams hold, and the sendmsg calls the change took when counted.
report_idle_and_writes() {
  awk -v b="$rss_before" -v i="$rss_idle" -v n="$streams" 'BEGIN {
    printf "memory per idle stream: %.1f KiB (%.1f MiB before the streams, %.1f MiB with them)\n",
      (i - b) / n, b / 1024, i / 1024 }'
  [[ -n "$perf_pid" ]] || return 0
  kill -INT "$perf_pid" 2>/dev/null || true
  wait "$perf_pid" 2>/dev/null || true
  awk -F, -v n="$streams" '/sys_enter_sendmsg/ && $1 ~ /^[0-9]+$/ {
    printf "sendmsg calls during the change: %d (%.2f per stream)\n", $1, $1 / n }' "$sends_file"
}

# --- the server --------------------------------------------------------------------------------
server_run() {  # server_run BINARY WRITERS
  local binary=$1 writers=$2 wrapper
  wrapper=$scratch/server-$writers
  printf '#!/bin/sh\nexec taskset -c 0-%d %q "$@"\n' $((writers - 1)) "$binary" >"$wrapper"
  chmod +x "$wrapper"
  bench_start_server "$wrapper"
  local api="http://127.0.0.1:$bench_http_port/api/v1" grpc_port
  grpc_port=$(sed -nE 's/^grpc_addr = "127.0.0.1:([0-9]+)"/\1/p' "$bench_work/run/config.toml")
  rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$bench_server_pid/status"; }

  bench_stream_setup "$bench_database_url"

  change() {
    local sent answered
    sent=$(date +%s%N)
    request PUT "/stages/$bench_stream_stage/criteria" '[{"priority":0}]' \
      "$admin" >/dev/null
    answered=$(date +%s%N)
    echo "$sent $answered"
  }
  rss_before=$(rss_kib)
  record_idle() { rss_idle=$(rss_kib); count_sends "$bench_server_pid"; }
  on_idle=record_idle run_streams "127.0.0.1:$grpc_port" "$client_id" "$client_key" \
    "$writers-$((cores - 1))" change --save "$message"
  report_idle_and_writes
  bench_stop_server
  rm -f "$wrapper"
}

# --- the bare fan-out --------------------------------------------------------------------------
bare_run() {  # bare_run CORES THREADS
  local writers=$1 threads=$2 port
  port=$(pg_free_port)
  taskset -c "0-$((writers - 1))" "$build/bench/bare_grpc_fan_out" "$port" "$message" \
    "$threads" &
  bare_pid=$!
  sleep 0.5
  signal() {
    local sent
    sent=$(date +%s%N)
    kill -USR1 "$bare_pid"
    echo "$sent $sent"
  }
  rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$bare_pid/status"; }
  rss_before=$(rss_kib)
  record_idle() { rss_idle=$(rss_kib); count_sends "$bare_pid"; }
  on_idle=record_idle run_streams "127.0.0.1:$port" 00000000-0000-4000-8000-000000000000 secret \
    "$writers-$((cores - 1))" signal
  report_idle_and_writes
  kill "$bare_pid"
  wait "$bare_pid" 2>/dev/null || true
  bare_pid=""
}

echo "update streams: $streams over $connections connections; clients on the cores left over"
for writers in $writer_counts; do
  if ((writers >= cores)); then
    echo "skipping $writers writers: $cores cores leave none for the clients" >&2
    continue
  fi
  for before in ${QUORVEL_BENCH_BEFORE:-}; do
    echo "== $writers writer(s): server $before"
    server_run "$before" "$writers"
  done
  echo "== $writers writer(s): server $build/quorvel-server"
  server_run "$build/quorvel-server" "$writers"
  for per_core in ${QUORVEL_BENCH_BARE_PER_CORE:-1}; do
    echo "== $writers writer(s): bare grpc++ fan-out with $((per_core * writers)) thread(s)" \
      "(same bytes, $(stat -c %s "$message") bytes)"
    bare_run "$writers" $((per_core * writers))
  done
done
