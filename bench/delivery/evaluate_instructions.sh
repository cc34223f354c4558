#!/usr/bin/env bash
# The instructions one POST /api/v1/evaluate costs the server, beside those of
# bench/http/bare_beast_server answering the same bytes, as valgrind's callgrind counts them: the
# same count for the same binary and calls however busy the machine is, where calls/s and CPU time
# (bench/delivery/evaluate_throughput.sh) move with the machine's other load. Only the process's own
# instructions count; the kernel's reads and writes, the same for both, do not.
#
# Both run under valgrind with its instrumentation off until the counted calls: first warm-up
# calls (the snapshots, the credential caches and each thread's memos fill), then the counted
# ones, every one on one keep-alive connection and checked against the expected answer.
#
# Usage: bench/delivery/evaluate_instructions.sh [calls=2000] [warm-up calls=200]
# Environment: QUORVEL_BENCH_BUILD, QUORVEL_BENCH_NO_BUILD and QUORVEL_BENCH_SERVER as for
# bench/delivery/evaluate_throughput.sh; QUORVEL_BENCH_KEEP, a folder to copy the counted calls'
# callgrind files to (server.counted and bare.counted), for callgrind_annotate;
# QUORVEL_BENCH_CACHE_SIM=1, the first-level cache lines each call missed as well
# (bench/lib/callgrind.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh

calls=${1:-2000}
warm_up=${2:-200}
bench_server_build quorvel-server bare_beast_server
server_binary=${QUORVEL_BENCH_SERVER:-$build/quorvel-server}

source bench/lib/server.sh
source bench/lib/answers.sh
source bench/lib/evaluation_setup.sh
source bench/lib/callgrind.sh

counts=$(mktemp -d /tmp/quorvel-instructions.XXXXXX)
chmod 755 "$counts"
bare_pid=""
cleanup() {
  if [[ -n "$bare_pid" ]]; then
    kill "$bare_pid" 2>/dev/null || true
    wait "$bare_pid" 2>/dev/null || true
  fi
  bench_stop_server
  rm -rf "$counts"
}
trap cleanup EXIT

callgrind_start_server "$server_binary"
bench_evaluation_setup

# calls URL COUNT: COUNT evaluations on one connection; fails unless every one answered the
# expected status and body.
calls() {
  local url=$1 count=$2 i
  local args=()
  for ((i = 0; i < count; i++)); do
    args+=("$url" -o "$counts/answer.$i")
  done
  curl -sS -X POST -H 'Content-Type: application/json' -H "Authorization: Bearer $token" \
    --data-binary "@$bench_work/evaluate.json" -w '%{http_code}\n' "${args[@]}" >"$counts/statuses"
  for ((i = 0; i < count; i++)); do
    if [[ "$(sed -n "$((i + 1))p" "$counts/statuses")" != "$(cat "$bench_work/expected-evaluate.status")" ]] ||
      ! cmp -s "$counts/answer.$i" "$bench_work/expected-evaluate.body"; then
      echo "call $i to $url did not get the expected answer" >&2
      return 1
    fi
  done
  rm -f "$counts"/answer.*
}

# counted PID URL NAME: instructions per call of the process PID over the counted calls.
counted() {
  local pid=$1 url=$2
  calls "$url" "$warm_up"
  callgrind_begin "$pid"
  calls "$url" "$calls"
  callgrind_end "$pid" "$3" "$calls"
}

# The server's process is valgrind's: the wrapper and valgrind take its place.
server=$(counted "$bench_server_pid" "$api/evaluate" server)

bare_port=$(pg_free_port)
$(callgrind_command bare) "$build/bench/bare_beast_server" "$bare_port" 1 \
  "$bench_work/answer" 2>"$counts/bare.log" &
bare_pid=$!
for _ in $(seq 1 100); do
  curl -fs -o /dev/null -X POST "http://127.0.0.1:$bare_port/api/v1/evaluate" && break
  sleep 0.2
done
bare=$(counted "$bare_pid" "http://127.0.0.1:$bare_port/api/v1/evaluate" bare)

echo "instructions per POST /api/v1/evaluate over $calls calls on one connection:"
printf '  %-38s %10s\n' "server" "$server" "bare Beast server (same bytes)" "$bare"
awk -v s="$server" -v b="$bare" 'BEGIN { printf "  server / bare: %.2fx\n", s / b }'
callgrind_misses server server bare "bare Beast server (same bytes)"
