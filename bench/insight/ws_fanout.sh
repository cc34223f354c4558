#!/usr/bin/env bash
# Dashboard live streams under a steady flow of evaluations (bench/insight/ws_fanout.cpp): STREAMS
# WebSocket streams on one server, half `evaluationSummary` over 20 flags and half `systemMetrics`
# over 20 teams, while RATE evaluation records a second are pushed over gRPC for SECONDS. Prints
# the time from a stored record to a frame counting it (p50, p99, max), frames/s, database
# transactions/s and the resident memory per idle stream; a run in which a stream's last frame
# does not count every record of its flag gives no figure. There is no bare WebSocket peer to
# compare with: the time is what the loads take, and their number is what is measured.
#
# Usage: bench/insight/ws_fanout.sh [streams=2000] [rate=2000] [seconds=30]
# Environment: QUORVEL_BENCH_BUILD, QUORVEL_BENCH_NO_BUILD, QUORVEL_BENCH_SERVER,
# QUORVEL_BENCH_SERVER_CPUS and QUORVEL_BENCH_CLIENT_CPUS (bench/lib/server.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh

streams=${1:-2000}
rate=${2:-2000}
seconds=${3:-30}
bench_server_build quorvel-server ws_fanout
server_binary=${QUORVEL_BENCH_SERVER:-$build/quorvel-server}

source bench/lib/server.sh
source bench/lib/answers.sh
source bench/lib/evaluation_setup.sh
trap bench_stop_server EXIT
ulimit -n 65536 2>/dev/null || true

# Every stream comes from one loopback address: exempt it from the per-address cap.
bench_start_server "$server_binary" '[network]
trusted_proxies = ["127.0.0.1"]'

bench_evaluation_setup
teams=$team
for i in $(seq 1 19); do
  teams+=",$(post /teams "{\"name\":\"bench-team-$i\"}" "$admin" | field id)"
done

"${bench_on_client_cpus[@]}" "$build/bench/ws_fanout" "$bench_http_port" "$grpc_port" \
  "$admin" "$client_id" "$client_key" "$environment" "$teams" "$database_url" \
  "$bench_server_pid" "$streams" "$rate" "$seconds"
