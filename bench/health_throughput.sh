#!/usr/bin/env bash
# Throughput of GET /api/v1/health through the whole HTTP frame, against a bare Beast server
# that answers the same bytes, measured with wrk in one run. Prints both figures and their
# ratio.
#
# Usage: bench/health_throughput.sh [connections=64] [seconds=10] [wrk threads=2]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/lib/pg.sh

connections=${1:-64}
seconds=${2:-10}
wrk_threads=${3:-2}

scripts/setup
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF \
  -DQUORVEL_BUILD_BENCH=ON >/dev/null
cmake --build build-release --target quorvel-server bare_beast_server >/dev/null

work=$(mktemp -d /tmp/quorvel-bench.XXXXXX)
chmod 755 "$work"
server_pid=""
bare_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [[ -n "$bare_pid" ]]; then kill "$bare_pid" 2>/dev/null || true; wait "$bare_pid" 2>/dev/null || true; fi
  pg_stop "$work/pg"
  rm -rf "$work"
}
trap cleanup EXIT

pg_init "$work/pg"
pg_port=$(pg_start "$work/pg" "-c fsync=off")
pg_createdb "$work/pg" "$pg_port" quorvel

http_port=$(pg_free_port)
grpc_port=$(pg_free_port)
mkdir -p "$work/run"
cat >"$work/run/config.toml" <<TOML
allowed_origin = "http://localhost:5173"
http_addr = "127.0.0.1:$http_port"
grpc_addr = "127.0.0.1:$grpc_port"
TOML
cp "${QUORVEL_BENCH_LOGGING:-logging.yaml}" "$work/run/logging.yaml"

# A throwaway key for the throwaway database: start-up seals the signing secrets with it.
(cd "$work/run" && DATABASE_URL=$(pg_url "$work/pg" "$pg_port" quorvel) \
  QUORVEL_ENCRYPTION_KEY=$(openssl rand -base64 32) \
  QUORVEL_DISABLE_SCHEDULERS=1 exec "$root/build-release/quorvel-server" >"$work/server.log" 2>&1) &
server_pid=$!
for _ in $(seq 1 100); do
  curl -fs "http://127.0.0.1:$http_port/api/v1/health" >/dev/null 2>&1 && break
  sleep 0.1
done

# The exact bytes of the real answer, for the bare server to repeat.
curl -s -i "http://127.0.0.1:$http_port/api/v1/health" >"$work/answer"

threads=$(nproc)
bare_port=$(pg_free_port)
"$root/build-release/bench/bare_beast_server" "$bare_port" "$threads" "$work/answer" &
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
echo "access log lines written: $(grep -c 'GET /api/v1/health' "$work/server.log" || true)"
