#!/usr/bin/env bash
# How long GET /api/v1/health takes while costly evaluations run. The flag evaluated holds 3,000
# REGEX conditions over the attribute "agent" that no pattern finds, each a word between word
# boundaries, which the search tests at every byte of the attribute (about 2 ns a byte). Two
# rounds: the attribute at 1 MB (past the context's limit today) and at 16 KiB (the longest text
# attribute taken). In each, `evaluations` callers send
# POST /api/v1/evaluate back to back for `seconds` while health is asked every 100 ms on a
# connection of its own. Prints health's p50, p99 and longest answer time, and the evaluations'
# answers with their p50 time, after health's own figures with nothing else running. Every
# evaluation must answer the round's expected answer (the refusal of the 1 MB attribute, the
# evaluation of the 16 KiB one): a round that got another stops the run with no figure.
#
# Usage: bench/delivery/evaluate_stall.sh [evaluations=16] [seconds=10]
# Environment: QUORVEL_BENCH_BUILD, the build folder (build-release); QUORVEL_BENCH_NO_BUILD=1
# measures it as it is; QUORVEL_BENCH_SERVER, another server binary to measure the same way (an
# older build, for a before/after comparison).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh

evaluations=${1:-16}
seconds=${2:-10}
bench_server_build quorvel-server
server_binary=${QUORVEL_BENCH_SERVER:-$build/quorvel-server}

source bench/lib/server.sh
source bench/lib/answers.sh
source bench/lib/evaluation_setup.sh

# Callers stop after the answer they wait for, so that none is left running into the next round.
callers=()
stop_callers() {
  touch "$bench_work/stop"
  for pid in "${callers[@]}"; do wait "$pid" 2>/dev/null || true; done
  callers=()
  rm -f "$bench_work/stop"
}
cleanup() {
  if [[ -n "$bench_work" ]]; then stop_callers; fi
  bench_stop_server
}
trap cleanup EXIT

bench_start_server "$server_binary"
bench_evaluation_caller
psql -q -v ON_ERROR_STOP=1 "$database_url" -v team="$team" -v env="$environment" <<'SQL'
INSERT INTO environments (id, name, active, team_id) VALUES (:'env', 'production', TRUE, :'team');
INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) VALUES
  ('e7a1b2c3-0000-4000-8000-0000000000a1', 'costly', 'Simple', :'team', 'active');
INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, position,
                                      status, enabled) VALUES
  ('e7a1b2c3-0000-4000-8000-0000000000b1', 'e7a1b2c3-0000-4000-8000-0000000000a1', :'env', 0,
   'pos-0', 'DEPLOYED', TRUE);
INSERT INTO feature_stage_criteria (id, stage_id, priority, variant_selection_mode) VALUES
  ('e7a1b2c3-0000-4000-8000-0000000000c1', 'e7a1b2c3-0000-4000-8000-0000000000b1', 0,
   'WEIGHTED_SPLIT');
INSERT INTO rule_groups (id, criteria_id, logic_operator) VALUES
  ('e7a1b2c3-0000-4000-8000-0000000000d1', 'e7a1b2c3-0000-4000-8000-0000000000c1', 'OR');
INSERT INTO rule_conditions (group_id, context_key, operator, value, order_index)
  SELECT 'e7a1b2c3-0000-4000-8000-0000000000d1', 'agent', 'REGEX',
         to_jsonb('\bbot-' || n || '\b'), n
  FROM generate_series(0, 2999) n;
SQL

body_file() {  # body_file BYTES: a request body whose "agent" holds BYTES letters
  local file="$bench_work/body-$1.json"
  {
    printf '{"featureKey":"costly","targetingKey":"user-1","environmentId":"%s","context":{"agent":"' \
      "$environment"
    head -c "$1" /dev/zero | tr '\0' 'a'
    printf '"}}'
  } >"$file"
  echo "$file"
}

# Prints "<p50> <p99> <max>" in milliseconds of the times (seconds, one a line) in the file.
percentiles() {
  sort -n "$1" | awk '{ t[NR] = $1 * 1000 }
    END {
      if (NR == 0) { print "- - -"; exit }
      p50 = t[int((NR - 1) * 0.50) + 1]; p99 = t[int((NR - 1) * 0.99) + 1]
      printf "%.1f %.1f %.1f\n", p50, p99, t[NR]
    }'
}

# Asks health every 100 ms for `seconds`; the answer times go to the file.
probe_health() {
  local out=$1 end=$((SECONDS + seconds))
  : >"$out"
  while ((SECONDS < end)); do
    curl -s -o /dev/null -w '%{time_total}\n' "$api/health" >>"$out"
    sleep 0.1
  done
}

evaluate_call() {  # evaluate_call CURL ARGS...: POST /api/v1/evaluate as the bench's caller
  curl -s -X POST "$api/evaluate" -H 'Expect:' -H 'Content-Type: application/json' \
    -H "Authorization: Bearer $token" "$@"
}

# One caller: evaluations back to back; "<status> <seconds> <expected|unexpected>" a line,
# against the expected answer `name`.
evaluate_loop() {
  local body=$1 out=$2 name=$3 answer line verdict
  answer="$bench_work/reply-${out##*-}"
  while [[ ! -e "$bench_work/stop" ]]; do
    line=$(evaluate_call -o "$answer" -w '%{http_code} %{time_total}' --data-binary "@$body") ||
      line="000 0"
    verdict=unexpected
    if bench_same_answer "$name" "${line%% *}" "$answer"; then verdict=expected; fi
    echo "$line $verdict" >>"$out"
  done
}

# The team's flags and the caller's credentials are in memory before anything is measured.
warm=$(body_file 16)
curl -fsS -o /dev/null -X POST "$api/evaluate" -H 'Content-Type: application/json' \
  -H "Authorization: Bearer $token" --data-binary "@$warm"

echo "server: $server_binary"
echo "I/O threads: $(nproc), callers: $evaluations, seconds per round: $seconds"
probe_health "$bench_work/idle"
read -r p50 p99 max < <(percentiles "$bench_work/idle")
printf '%-28s health p50 %8s ms  p99 %8s ms  max %8s ms\n' "nothing else running" \
  "$p50" "$p99" "$max"

# "<bytes>:<status of the expected answer>" per round.
for round in 1048576:400 16384:200; do
  bytes=${round%%:*}
  body=$(body_file "$bytes")
  bench_expect_answer "agent-$bytes" "${round##*:}" "$body" -X POST "$api/evaluate" -H 'Expect:' \
    -H 'Content-Type: application/json' -H "Authorization: Bearer $token"
  rm -f "$bench_work"/answers-*
  for i in $(seq 1 "$evaluations"); do
    evaluate_loop "$body" "$bench_work/answers-$i" "agent-$bytes" &
    callers+=($!)
  done
  sleep 0.5
  probe_health "$bench_work/busy-$bytes"
  stop_callers
  read -r p50 p99 max < <(percentiles "$bench_work/busy-$bytes")
  cat "$bench_work"/answers-* >"$bench_work/answers"
  unexpected=$(awk '$3 != "expected"' "$bench_work/answers" | wc -l)
  if ((unexpected > 0)); then
    echo "agent of $bytes bytes: $unexpected evaluations answered other than expected; no figure" >&2
    exit 1
  fi
  awk '{ print $2 }' "$bench_work/answers" >"$bench_work/answer-times"
  read -r e50 _ _ < <(percentiles "$bench_work/answer-times")
  statuses=$(awk '{ n[$1]++ } END { for (s in n) printf "%s x%d ", s, n[s] }' \
    "$bench_work/answers")
  printf '%-28s health p50 %8s ms  p99 %8s ms  max %8s ms  evaluations: %s(p50 %s ms)\n' \
    "agent of $bytes bytes" "$p50" "$p99" "$max" "$statuses" "$e50"
done
