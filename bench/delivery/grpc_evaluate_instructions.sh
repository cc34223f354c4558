#!/usr/bin/env bash
# The instructions one gRPC Evaluate call costs the server, beside those of
# bench/grpc/bare_grpc_server answering the same bytes, as valgrind's callgrind counts them: the
# same count for the same binary and calls however busy the machine is, where calls/s
# (bench/delivery/grpc_delivery.sh) move with the machine's other load. Only the process's own
# instructions count; the kernel's reads and writes, the same for both, do not.
#
# Both run under valgrind with its instrumentation off until the counted calls. One client
# (grpc_evaluate_calls) per server keeps one connection: first the warm-up calls (the snapshots,
# the credential caches and each thread's memos fill, the connection settles), then the counted
# ones, every answer checked against the one the server gave before the warm-up (the flag on).
#
# Usage: bench/delivery/grpc_evaluate_instructions.sh [calls=2000] [warm-up calls=200]
# Environment: QUORVEL_BENCH_BUILD, QUORVEL_BENCH_NO_BUILD and QUORVEL_BENCH_SERVER as for
# bench/delivery/grpc_delivery.sh; QUORVEL_BENCH_KEEP, a folder to copy the counted calls'
# callgrind files to (server.counted and bare.counted), for callgrind_annotate;
# QUORVEL_BENCH_CACHE_SIM=1, the first-level cache lines each call missed as well
# (bench/lib/callgrind.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh

calls=${1:-2000}
warm_up=${2:-200}
bench_server_build quorvel-server bare_grpc_server grpc_evaluate_load grpc_evaluate_calls
server_binary=${QUORVEL_BENCH_SERVER:-$build/quorvel-server}

source bench/lib/server.sh
source bench/lib/answers.sh
source bench/lib/evaluation_setup.sh
source bench/lib/callgrind.sh

counts=$(mktemp -d /tmp/quorvel-grpc-instructions.XXXXXX)
chmod 755 "$counts"
bare_pid=""
client_pid=""
cleanup() {
  local pid
  for pid in "$client_pid" "$bare_pid"; do
    if [[ -n "$pid" ]]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  bench_stop_server
  rm -rf "$counts"
}
trap cleanup EXIT

callgrind_start_server "$server_binary"
bench_evaluation_setup

# The answer to count: the flag on, as the server gives it (the load refuses to save another).
answer="$counts/evaluate.answer"
"$build/bench/grpc_evaluate_load" "127.0.0.1:$grpc_port" "$client_id" "$client_key" \
  "$environment" 1 0 1 --save "$answer"

# batch COUNT: COUNT calls of the running client, waited for; fails unless each got the answer.
batch() {
  local done_line
  echo "$1" >&"${CLIENT[1]}"
  if ! read -r done_line <&"${CLIENT[0]}" || [[ "$done_line" != "done $1" ]]; then
    echo "the calls to $target did not all get the expected answer:" >&2
    cat "$counts/client.err" >&2
    return 1
  fi
}

# counted PID TARGET NAME: instructions per call of the process PID over the counted calls.
counted() {
  local pid=$1 to_client
  target=$2
  coproc CLIENT { "$build/bench/grpc_evaluate_calls" "$target" "$client_id" "$client_key" \
    "$environment" "$answer" 2>"$counts/client.err"; }
  client_pid=$CLIENT_PID
  batch "$warm_up"
  callgrind_begin "$pid"
  batch "$calls"
  callgrind_end "$pid" "$3" "$calls" >"$counts/$3.per-call"
  # The end of its input ends the client.
  to_client=${CLIENT[1]}
  exec {to_client}>&-
  wait "$client_pid" || { cat "$counts/client.err" >&2; return 1; }
  client_pid=""
}

# The server's process is valgrind's: the wrapper and valgrind take its place. Counted in this
# shell (not in a command substitution), so that the client's coprocess is this shell's own.
counted "$bench_server_pid" "127.0.0.1:$grpc_port" server

bare_port=$(pg_free_port)
$(callgrind_command bare) "$build/bench/bare_grpc_server" "$bare_port" "$answer" \
  2>"$counts/bare.log" &
bare_pid=$!
# The bare server answers once valgrind has it listening (as patient as for the server).
bare_up=""
for _ in $(seq 1 $((bench_start_patience * 5))); do
  if "$build/bench/grpc_evaluate_load" "127.0.0.1:$bare_port" "$client_id" "$client_key" \
    "$environment" 1 0 1 --save "$counts/bare.answer" 2>/dev/null; then
    bare_up=1
    break
  fi
  kill -0 "$bare_pid" 2>/dev/null || break
  sleep 0.2
done
if [[ -z "$bare_up" ]]; then
  echo "the bare server did not answer; its output:" >&2
  cat "$counts/bare.log" >&2
  exit 1
fi
counted "$bare_pid" "127.0.0.1:$bare_port" bare

server=$(cat "$counts/server.per-call")
bare=$(cat "$counts/bare.per-call")
echo "instructions per gRPC Evaluate over $calls calls on one connection:"
printf '  %-38s %10s\n' "server" "$server" "bare grpc++ server (same bytes)" "$bare"
awk -v s="$server" -v b="$bare" 'BEGIN { printf "  server / bare: %.2fx\n", s / b }'
callgrind_misses server server bare "bare grpc++ server (same bytes)"
