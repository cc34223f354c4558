#!/usr/bin/env bash
# Flag evaluation through the whole server against bare servers that answer the same bytes,
# with the same client at the same concurrency, in one run:
#  - REST: POST /api/v1/evaluate (authentication guard with a system-client token of the
#    `evaluate` scope, body reading, the flag and its dependency closure, the evaluation, the
#    answer) against bench/http/bare_beast_server, both driven by wrk;
#  - gRPC: Evaluate (the SDK client's credentials, the flag and its closure, the evaluation, the
#    answer) against bench/grpc/bare_grpc_server, both driven by bench/delivery/grpc_evaluate_load
#    with one call in flight per connection.
# REST is measured in rounds, the server and the bare server one after the other in each, so
# that both meet the same load of the shared machine: each round prints both servers' calls/s,
# p99 and CPU time per call and the ratio server / bare; the end prints the range and median of
# the ratios and the ratio of CPU time per call over all rounds (the server's total over its
# calls against the bare server's). gRPC runs once each. A load that got any answer other than
# the expected one (a refusal answers fast too) stops the run with no figure.
#
# The flag evaluated over REST (bench/lib/evaluation_flags.sql) is contextual, with a specific
# variant for one rule group and a weighted 50/50 split behind a rule group of two conditions,
# and depends on a simple flag that passes; over gRPC, whose answer only says whether a flag is
# on, its boolean twin, which is on for the bench's context.
#
# Usage: bench/delivery/evaluate_throughput.sh [connections=64] [seconds=10] [wrk threads=2]
#   [REST rounds=5]
# Environment: QUORVEL_BENCH_BUILD, the build folder (build-release); QUORVEL_BENCH_NO_BUILD=1
# measures it as it is; QUORVEL_BENCH_SERVER, another server binary to measure with the same
# clients and bare servers (an older build, for a before/after comparison);
# QUORVEL_BENCH_BEFORE, an older server binary measured beside it on the same database in every
# REST round (before, server, bare one after the other), so that a change is compared with what
# it changed under the same load of the machine: each round then also prints the older server's
# calls/s and ratio, and the end its range, median and CPU time per call;
# QUORVEL_BENCH_SERVER_CPUS and QUORVEL_BENCH_CLIENT_CPUS, the processors of the servers (the
# real and the bare ones) and of the load (bench/lib/server.sh). On a machine with more
# processors than the load can keep busy, give the servers fewer than the load: otherwise both
# servers wait for the load alike and the ratios say nothing.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh

connections=${1:-64}
seconds=${2:-10}
wrk_threads=${3:-2}
rounds=${4:-5}
bench_server_build quorvel-server bare_beast_server bare_grpc_server grpc_evaluate_load
server_binary=${QUORVEL_BENCH_SERVER:-$build/quorvel-server}

source bench/lib/server.sh
source bench/lib/answers.sh
source bench/lib/evaluation_setup.sh

bare_pids=()
cleanup() {
  for pid in "${bare_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  bench_stop_server
}
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || true

bench_start_server "$server_binary"
main_http_port=$bench_http_port main_grpc_port=$bench_grpc_port main_server_pid=$bench_server_pid
before_pid=""
if [[ -n "${QUORVEL_BENCH_BEFORE:-}" ]]; then
  bench_add_server "$bench_work/before" "$QUORVEL_BENCH_BEFORE"
  before_url="http://127.0.0.1:$bench_http_port/api/v1/evaluate" before_pid=$bench_server_pid
  bench_http_port=$main_http_port bench_grpc_port=$main_grpc_port bench_server_pid=$main_server_pid
fi
bench_evaluation_setup

bench_evaluate_wrk_script "$body" "$token"

threads=$("${bench_on_server_cpus[@]}" nproc)
bare_http_port=$(pg_free_port)
"${bench_on_server_cpus[@]}" "$build/bench/bare_beast_server" "$bare_http_port" "$threads" "$bench_work/answer" &
bare_pids+=($!)
bare_http_pid=$!

# --- gRPC ---------------------------------------------------------------------------------------
load="$build/bench/grpc_evaluate_load"
grpc_answer="$bench_work/evaluate.grpc-answer"
"$load" "127.0.0.1:$grpc_port" "$client_id" "$client_key" "$environment" 1 0 1 \
  --save "$grpc_answer"
bare_grpc_port=$(pg_free_port)
"${bench_on_server_cpus[@]}" "$build/bench/bare_grpc_server" "$bare_grpc_port" "$grpc_answer" &
bare_pids+=($!)
sleep 0.5

cpu_ticks() {  # cpu_ticks PID: the user and system CPU time the process used so far, in ticks
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

# Each prints "<calls/s> <p99 in ms>", and fails unless every answer was the expected one. REST
# also prints the serving process's CPU time per call in microseconds, its CPU ticks and its
# calls; gRPC the processors its load kept busy (not reported here).
rest_calls() {  # rest_calls URL WHAT PID
  local before after
  before=$(cpu_ticks "$3")
  "${bench_on_client_cpus[@]}" wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" --latency \
    -s "$bench_work/evaluate.lua" "$1" >"$bench_work/wrk.out" || return 1
  after=$(cpu_ticks "$3")
  # A command substitution does not stop at a failure by itself (no inherit_errexit).
  bench_wrk_checked evaluate "$2" || return 1
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" "$bench_wrk_ms"'
    /^ +99%/ { p99 = ms($2) }
    /Requests\/sec/ { calls = $2 }
    / requests in / { total = $1 }
    END { printf "%d %.3f %.2f %d %d\n", calls, p99, ticks * 1000000 / hz / total, ticks, total }' \
    "$bench_work/wrk.out"
}
grpc_calls() {  # grpc_calls TARGET
  "${bench_on_client_cpus[@]}" "$load" "$1" "$client_id" "$client_key" "$environment" \
    "$connections" "$seconds" "$connections" --expect "$grpc_answer"
}

ratio() { awk -v s="$1" -v b="$2" 'BEGIN { printf "%.1f", 100 * s / b }'; }

echo "connections: $connections (one call in flight on each), seconds: $seconds per server \
and round, server I/O threads: $threads"
echo "REST answer: $(tail -n 1 "$bench_work/answer")"

# Assigned before they are read, so that a run with unexpected answers stops the script.
printf '%-6s %12s %9s %8s  %12s %9s %8s  %7s\n' round "server/s" "p99 ms" "CPU us" \
  "bare/s" "p99 ms" "CPU us" "ratio"
ratios=()
before_ratios=()
server_ticks=0 server_total=0 bare_ticks=0 bare_total=0 before_ticks=0 before_total=0
for round in $(seq 1 "$rounds"); do
  if [[ -n "$before_pid" ]]; then
    figures=$(rest_calls "$before_url" "older server (POST /api/v1/evaluate)" "$before_pid")
    read -r rest_before rest_before_p99 rest_before_cpu ticks total <<<"$figures"
    before_ticks=$((before_ticks + ticks)) before_total=$((before_total + total))
  fi
  figures=$(rest_calls "$api/evaluate" "server (POST /api/v1/evaluate)" "$bench_server_pid")
  read -r rest_server rest_server_p99 rest_server_cpu ticks total <<<"$figures"
  server_ticks=$((server_ticks + ticks)) server_total=$((server_total + total))
  figures=$(rest_calls "http://127.0.0.1:$bare_http_port/api/v1/evaluate" "bare Beast server" \
    "$bare_http_pid")
  read -r rest_bare rest_bare_p99 rest_bare_cpu ticks total <<<"$figures"
  bare_ticks=$((bare_ticks + ticks)) bare_total=$((bare_total + total))
  ratios+=("$(ratio "$rest_server" "$rest_bare")")
  printf '%-6s %12s %9s %8s  %12s %9s %8s  %6s%%\n' "$round" "$rest_server" \
    "$rest_server_p99" "$rest_server_cpu" "$rest_bare" "$rest_bare_p99" "$rest_bare_cpu" \
    "${ratios[-1]}"
  if [[ -n "$before_pid" ]]; then
    before_ratios+=("$(ratio "$rest_before" "$rest_bare")")
    printf '%-6s %12s %9s %8s  %32s%6s%%\n' "older" "$rest_before" "$rest_before_p99" \
      "$rest_before_cpu" "" "${before_ratios[-1]}"
  fi
done
spread() {  # spread RATIO...: "<lowest> <median> <highest>"
  printf '%s\n' "$@" | sort -n | awk '
    { v[NR] = $1 }
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%s %.1f %s\n", v[1], m, v[NR] }'
}
read -r low median high < <(spread "${ratios[@]}")
echo "REST server / bare over $rounds rounds: $low-$high %, median $median %"
if [[ -n "$before_pid" ]]; then
  read -r low median high < <(spread "${before_ratios[@]}")
  echo "REST older server / bare over $rounds rounds: $low-$high %, median $median %"
fi
awk -v st="$server_ticks" -v sn="$server_total" -v bt="$bare_ticks" -v bn="$bare_total" \
  -v hz="$(getconf CLK_TCK)" 'BEGIN {
    s = st * 1000000 / hz / sn; b = bt * 1000000 / hz / bn
    printf "REST CPU per call over all rounds: server %.2f us, bare Beast %.2f us, %.2fx bare\n",
      s, b, s / b }'
if [[ -n "$before_pid" ]]; then
  awk -v st="$before_ticks" -v sn="$before_total" -v bt="$bare_ticks" -v bn="$bare_total" \
    -v hz="$(getconf CLK_TCK)" 'BEGIN {
      s = st * 1000000 / hz / sn; b = bt * 1000000 / hz / bn
      printf "REST CPU per call over all rounds: older server %.2f us, %.2fx bare\n", s, s / b }'
fi

figures=$(grpc_calls "127.0.0.1:$grpc_port")
read -r grpc_server grpc_server_p99 _ <<<"$figures"
figures=$(grpc_calls "127.0.0.1:$bare_grpc_port")
read -r grpc_bare grpc_bare_p99 _ <<<"$figures"

echo "gRPC answer: $(stat -c %s "$grpc_answer") bytes"
printf '%-44s %10s calls/s  p99 %8s ms\n' \
  "server (gRPC Evaluate)" "$grpc_server" "$grpc_server_p99" \
  "bare grpc++ unary server (same bytes)" "$grpc_bare" "$grpc_bare_p99"
echo "gRPC server / bare: $(ratio "$grpc_server" "$grpc_bare") %"
