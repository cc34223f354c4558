#!/usr/bin/env bash
# Resident memory per idle dashboard live stream, the server's beside a bare Beast WebSocket
# server's (bench/http/bare_websocket_server.cpp: accepts, sends one frame, reads), in alternating
# rounds in one run. Each round starts each server afresh and opens STREAMS streams on it after
# WARM warm-up ones (bench/insight/ws_idle_memory.cpp): half `evaluationSummary` over twenty
# flags, half `systemMetrics` of a team, spread over readers (users) that hold at most 63 streams
# each, below the server's 64 per reader. Prints each round's figures, then the range and median
# of each server and of their ratio.
#
# Usage: bench/insight/ws_idle_memory.sh [streams=2000] [rounds=3] [idle seconds=6]
# Environment: QUORVEL_BENCH_BUILD, QUORVEL_BENCH_NO_BUILD, QUORVEL_BENCH_SERVER,
# QUORVEL_BENCH_SERVER_CPUS and QUORVEL_BENCH_CLIENT_CPUS (bench/lib/server.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh

streams=${1:-2000}
rounds=${2:-3}
idle=${3:-6}
warm=63
per_reader=63
bench_server_build quorvel-server ws_idle_memory bare_websocket_server
server_binary=${QUORVEL_BENCH_SERVER:-$build/quorvel-server}

source bench/lib/server.sh
bare_pid=""
stop_all() {
  if [[ -n "$bare_pid" ]]; then kill "$bare_pid" 2>/dev/null || true; wait "$bare_pid" 2>/dev/null || true; fi
  bench_stop_server
}
trap stop_all EXIT
ulimit -n 65536 2>/dev/null || true

# Every stream comes from one loopback address: exempt it from the per-address cap; the login
# quota is raised for the readers' logins.
server_config='[network]
trusted_proxies = ["127.0.0.1"]
[auth]
login_per_minute = 100000'
bench_start_server "$server_binary" "$server_config"
api="http://127.0.0.1:$bench_http_port/api/v1"
source bench/lib/stream_setup.sh
bench_stream_setup "$bench_database_url"

# The readers: the administrator holds the warm-up streams, the others the measured ones.
readers=$(((streams + per_reader - 1) / per_reader))
tokens=()
for i in $(seq 1 "$readers"); do
  request POST /users "{\"username\":\"bench-reader-$i\",\"password\":\"bench-password-1\",
    \"firstName\":\"Bench\",\"lastName\":\"Reader\",\"email\":\"reader$i@example.com\",
    \"isAdmin\":true,\"isTemporaryPassword\":false}" "$admin" >/dev/null
  tokens+=("$(request POST /auth/login \
    "{\"username\":\"bench-reader-$i\",\"password\":\"bench-password-1\"}" | field token)")
done
target() {  # target N TOKEN: the request target of stream N
  if (($1 % 2 == 0)); then
    printf '/api/v1/ws?stream=evaluationSummary&period=24H&featureKey=bench-flag-%02d&token=%s\n' \
      $(($1 / 2 % 20 + 1)) "$2"
  else
    printf '/api/v1/ws?stream=systemMetrics&teamId=%s&token=%s\n' "$team" "$2"
  fi
}
targets="$bench_work/targets"
{
  for n in $(seq 0 $((warm - 1))); do target "$n" "$admin"; done
  for n in $(seq 0 $((streams - 1))); do target "$n" "${tokens[$((n / per_reader))]}"; done
} >"$targets"
# What the bare server sends each stream: a document of the size of the server's first ones.
frame="$bench_work/frame.json"
printf '{"totalEvaluations":0,"trueCount":0,"falseCount":0,"uniqueUsers":0,"period":"24H","featureKey":"bench-flag-01","timestamp":"2026-01-01T00:00:00Z"}' >"$frame"
threads=$("${bench_on_server_cpus[@]}" nproc)

echo "streams $streams after $warm warm-up ones, $readers readers of at most $per_reader," \
  "idle $idle s, server threads $threads"
printf '%-6s %12s %12s %7s\n' round "ours KiB" "bare KiB" ratio
ours_all=() bare_all=() ratio_all=()
for round in $(seq 1 "$rounds"); do
  if ((round > 1)); then
    kill "$bench_server_pid"
    wait "$bench_server_pid" 2>/dev/null || true
    bench_server_pids=()
    bench_add_server "$bench_work/run-$round" "$server_binary" "$server_config"
  fi
  ours=$("${bench_on_client_cpus[@]}" "$build/bench/ws_idle_memory" "$bench_http_port" \
    "$bench_server_pid" "$targets" "$warm" "$idle")

  port=$(pg_free_port)
  "${bench_on_server_cpus[@]}" "$build/bench/bare_websocket_server" "$port" "$threads" "$frame" &
  bare_pid=$!
  for _ in $(seq 1 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  bare=$("${bench_on_client_cpus[@]}" "$build/bench/ws_idle_memory" "$port" "$bare_pid" \
    "$targets" "$warm" "$idle")
  kill "$bare_pid"
  wait "$bare_pid" 2>/dev/null || true
  bare_pid=""

  ratio=$(awk -v a="$ours" -v b="$bare" 'BEGIN { printf "%.2f", a / b }')
  printf '%-6s %12s %12s %7s\n' "$round" "$ours" "$bare" "$ratio"
  ours_all+=("$ours") bare_all+=("$bare") ratio_all+=("$ratio")
done
summary() {  # summary NAME VALUES...: range and median
  local name=$1
  shift
  printf '%s\n' "$@" | sort -g | awk -v name="$name" '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%-22s median %8.2f   range %.2f .. %.2f\n", name, m, v[1], v[NR] }'
}
summary "ours KiB per stream" "${ours_all[@]}"
summary "bare KiB per stream" "${bare_all[@]}"
summary "ours / bare" "${ratio_all[@]}"
