#!/usr/bin/env bash
# Evaluation at the server's saturation while the evaluated flag's own rule group is rewritten,
# by the size of its team: wrk drives POST /api/v1/evaluate of one flag (checkout-layout of
# bench/lib/evaluation_flags.sql: a contextual flag that depends on a simple one and matches the
# call in a weighted split behind a rule group of two conditions) as hard as the server answers,
# every answer checked byte for byte against the one expected (bench/lib/answers.sh); first for
# a quiet phase, then for a phase in which that flag's matching rule group is PATCHed every
# 250 ms with the content it has (rows rewritten, every answer the same). The team also holds N
# other simple flags, each with a stage in the environment evaluated, so that the same change
# is made in teams of several sizes (a fresh server and database per size). Prints per size and
# phase the evaluations per second and the p99, and the changing phase's p99 against the quiet
# one (aim: within twice). Where bench/delivery/evaluate_churn.sh shows what a change does to
# the calls of many flags, this one shows what it costs when every call is for the flag changed
# and the server has no time to spare.
#
# Usage: bench/delivery/evaluate_churn_saturated.sh [sizes="0 1000 2000 5000 10000"]
#   [seconds per phase=8] [rounds=1] [connections=64] [wrk threads=2]
# Environment: QUORVEL_BENCH_BUILD, QUORVEL_BENCH_NO_BUILD, QUORVEL_BENCH_SERVER as in
# evaluate_churn.sh; QUORVEL_BENCH_SERVER_CPUS and QUORVEL_BENCH_CLIENT_CPUS (bench/lib/server.sh):
# give the server fewer processors than the load (e.g. QUORVEL_BENCH_SERVER_CPUS=8-10
# QUORVEL_BENCH_CLIENT_CPUS=11-14), so that the server is the bound.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh

sizes=${1:-0 1000 2000 5000 10000}
seconds=${2:-8}
rounds=${3:-1}
connections=${4:-64}
wrk_threads=${5:-2}
bench_server_build quorvel-server
server_binary=${QUORVEL_BENCH_SERVER:-$build/quorvel-server}

source bench/lib/server.sh
source bench/lib/answers.sh
source bench/lib/evaluation_setup.sh

rewriter_pid=""
cleanup() {
  if [[ -n "$rewriter_pid" ]]; then
    kill "$rewriter_pid" 2>/dev/null || true
    wait "$rewriter_pid" 2>/dev/null || true
  fi
  bench_stop_server
}
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || true

# The rule group the evaluated flag's answer comes from, with the content
# bench/lib/evaluation_flags.sql gave it.
group=e7a1b2c3-0000-4000-8000-000000000032
group_body='{"logicOperator":"AND","conditions":[{"contextKey":"country","operator":"IN",
"value":["de","fr","nl"],"orderIndex":0},{"contextKey":"version","operator":"SEMVER_GREATER_THAN",
"value":"1.2.0","orderIndex":1}]}'

# rewrite_every_quarter: PATCHes the rule group every 250 ms until killed, each answer checked;
# counts the rewrites in $bench_work/rewrites and stops at a refusal (leaving "failed" there).
rewrite_every_quarter() {
  local next now count=0
  next=$(date +%s%N)
  while true; do
    next=$((next + 250000000))
    now=$(date +%s%N)
    if ((next > now)); then sleep "$(awk -v ns=$((next - now)) 'BEGIN { printf "%.3f", ns / 1e9 }')"; fi
    status=$(curl -sS -o "$bench_work/rewrite.body" -w '%{http_code}' -X PATCH \
      "$api/rule-groups/$group" -H 'Content-Type: application/json' \
      -H "Authorization: Bearer $admin" -d "$group_body")
    if [[ "$status" != 200 ]]; then
      echo failed >"$bench_work/rewrites"
      echo "the rule group's rewrite answered $status: $(head -c 300 "$bench_work/rewrite.body")" >&2
      return 1
    fi
    echo $((++count)) >"$bench_work/rewrites"
  done
}

# phase WHAT: one wrk run of the evaluation; prints "<calls/s> <p99 ms>", or fails unless every
# answer was the expected one.
phase() {
  "${bench_on_client_cpus[@]}" wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" --latency \
    -s "$bench_work/evaluate.lua" "$api/evaluate" >"$bench_work/wrk.out" || return 1
  bench_wrk_checked evaluate "$1" || return 1
  awk "$bench_wrk_ms"'
    /^ +99%/ { p99 = ms($2) }
    /Requests\/sec/ { calls = $2 }
    END { printf "%d %.3f\n", calls, p99 }' "$bench_work/wrk.out"
}

echo "server: $server_binary; $connections connections on $wrk_threads wrk threads, \
$seconds s per phase"
printf '%-7s %-5s %10s %9s  %10s %9s %8s  %6s\n' flags round "quiet/s" "p99 ms" "changing/s" \
  "p99 ms" rewrites ratio
status=0
for size in $sizes; do
  bench_start_server "$server_binary"
  bench_evaluation_setup
  psql -q -v ON_ERROR_STOP=1 "$database_url" -v team="$team" -v env="$environment" \
    -v size="$size" <<'SQL'
INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage)
  SELECT gen_random_uuid(), 'simple-' || n, 'Simple', :'team', 'active'
  FROM generate_series(1, :size) n;
INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, position,
                                      status, enabled)
  SELECT gen_random_uuid(), f.id, :'env', 0, 'pos-0', 'DEPLOYED', TRUE
  FROM features f WHERE f.team_id = :'team' AND f.key LIKE 'simple-%';
ANALYZE;
SQL
  bench_evaluate_wrk_script "$body" "$token"
  # The team read into the server's snapshot, and a rewrite read in, before anything counts.
  curl -fsS -o /dev/null -X PATCH "$api/rule-groups/$group" -H 'Content-Type: application/json' \
    -H "Authorization: Bearer $admin" -d "$group_body"
  "${bench_on_client_cpus[@]}" wrk -t"$wrk_threads" -c"$connections" -d1s \
    -s "$bench_work/evaluate.lua" "$api/evaluate" >/dev/null
  for ((round = 1; round <= rounds; round++)); do
    read -r quiet quiet_p99 < <(phase "$size flags, quiet" || echo fail)
    [[ "$quiet" != fail ]] || { status=1; break 2; }
    rm -f "$bench_work/rewrites"
    rewrite_every_quarter &
    rewriter_pid=$!
    read -r changing changing_p99 < <(phase "$size flags, rewrites" || echo fail)
    kill "$rewriter_pid" 2>/dev/null || true
    wait "$rewriter_pid" 2>/dev/null || true
    rewriter_pid=""
    rewrites=$(cat "$bench_work/rewrites" 2>/dev/null || echo 0)
    [[ "$changing" != fail && "$rewrites" != failed ]] || { status=1; break 2; }
    ratio=$(awk -v c="$changing_p99" -v q="$quiet_p99" 'BEGIN { printf "%.2f", c / q }')
    printf '%-7s %-5s %10s %9s  %10s %9s %8s  %5sx\n' "$size" "$round" "$quiet" "$quiet_p99" \
      "$changing" "$changing_p99" "$rewrites" "$ratio"
    awk -v r="$ratio" 'BEGIN { exit !(r > 2) }' && status=1
  done
  bench_stop_server
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
((status == 0)) && echo "every changing phase within twice its quiet p99" ||
  echo "OUT OF BOUNDS (2x), or a wrong answer: see above"
exit $status
