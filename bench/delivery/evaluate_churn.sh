#!/usr/bin/env bash
# Evaluation over HTTP while flags change, against the same server quiet: 64 connections send
# POST /api/v1/evaluate back to back to the Release server while its administrator switches the
# last flag of one of four dependency chains off or on every 250 ms, through the same server or
# through a second server process on the same database (which the evaluating one hears of only
# from its change feed), or renames the team through the second one; then, with every call for
# one flag, rewrites that flag's rule group every 250 ms, with the content it has or alternately
# with one no call matches (bench/delivery/evaluate_churn.cpp, which checks every answer against
# the flag's state and stops the run with no figure on a wrong one). Quiet and changing phases
# alternate in each run, at 2,000 and at 10,000 flags (a fresh pair of servers and database for
# each), then each phase once more on a single connection. Prints per phase the evaluations per
# second and their p50 / p99 / max, the first calls after each change on one connection, and per
# run each changing phase's p99 against the quiet one of the same calls (aim: within twice), with
# the machine's load.
#
# Usage: bench/delivery/evaluate_churn.sh [runs=3] [seconds per phase=5] [readers=64]
# Environment: QUORVEL_BENCH_BUILD, the build folder (build-release); QUORVEL_BENCH_NO_BUILD=1
# measures it as it is; QUORVEL_BENCH_SERVER, another server binary to measure with the same
# client (an older build, for a before/after comparison); QUORVEL_BENCH_SERVER_CPUS and
# QUORVEL_BENCH_CLIENT_CPUS, the processors of the server and of the load (bench/lib/server.sh).
# The load drives its connections on one thread per processor it is given: give it as many as
# the server, so that the server is the bound (e.g. QUORVEL_BENCH_SERVER_CPUS=9-11
# QUORVEL_BENCH_CLIENT_CPUS=12-14).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh

runs=${1:-3}
seconds=${2:-5}
readers=${3:-64}
bench_server_build quorvel-server evaluate_churn
server_binary=${QUORVEL_BENCH_SERVER:-$build/quorvel-server}

source bench/lib/server.sh
trap bench_stop_server EXIT

echo "server: $server_binary, $(nproc) processors"
status=0
for ((run = 1; run <= runs; run++)); do
  for flags in 2000 10000; do
    bench_start_server "$server_binary"
    evaluating_port=$bench_http_port
    bench_add_server "$bench_work/writer" "$server_binary"
    echo "run $run, $flags flags (load average $(cut -d' ' -f1-3 /proc/loadavg)):"
    "${bench_on_client_cpus[@]}" "$build/bench/evaluate_churn" "$evaluating_port" \
      "$bench_database_url" "$flags" "$seconds" "$readers" 2 "$bench_http_port" || status=1
    bench_stop_server
  done
done
exit $status
