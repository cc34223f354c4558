#!/usr/bin/env bash
# Throughput of GET /api/v1/health through the whole HTTP frame, against a bare Beast server
# that answers the same bytes, measured with wrk in one run. Prints both figures and their
# ratio.
#
# Usage: bench/http/health_throughput.sh [connections=64] [seconds=10] [wrk threads=2]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
source scripts/lib/pg.sh

connections=${1:-64}
seconds=${2:-10}
wrk_threads=${3:-2}

scripts/setup
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF \
  -DQUORVEL_BUILD_BENCH=ON >/dev/null
cmake --build build-release --target quorvel-server bare_beast_server >/dev/null

source bench/lib/server.sh

bare_pid=""
cleanup() {
  if [[ -n "$bare_pid" ]]; then kill "$bare_pid" 2>/dev/null || true; wait "$bare_pid" 2>/dev/null || true; fi
  bench_stop_server
}
trap cleanup EXIT

bench_start_server "$root/build-release/quorvel-server"
http_port=$bench_http_port

# The exact bytes of the real answer, for the bare server to repeat.
curl -s -i "http://127.0.0.1:$http_port/api/v1/health" >"$bench_work/answer"

threads=$(nproc)
bare_port=$(pg_free_port)
"$root/build-release/bench/bare_beast_server" "$bare_port" "$threads" "$bench_work/answer" &
bare_pid=$!
sleep 0.5

measure() {
  wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" "$1" | awk '/Requests\/sec/ {print $2}'
}

frame=$(measure "http://127.0.0.1:$http_port/api/v1/health")
bare=$(measure "http://127.0.0.1:$bare_port/api/v1/health")
ratio=$(awk -v f="$frame" -v b="$bare" 'BEGIN { printf "%.1f", 100 * f / b }')

echo "connections: $connections, seconds: $seconds, server I/O threads: $threads"
echo "HTTP frame (GET /api/v1/health): $frame requests/s"
echo "bare Beast server (same bytes):  $bare requests/s"
echo "frame / bare: $ratio %"
echo "access log lines written: $(grep -c 'GET /api/v1/health' "$bench_work/server.log" || true)"
