#!/usr/bin/env bash
# Resident memory of the server process around bursts of logins and of large bodies (see
# bench/app/server_memory.cpp): starts a throwaway database and the server, runs the bursts, and
# prints one line of figures per burst.
#
# Usage: bench/app/server_memory.sh
#   QUORVEL_BENCH_BUILD=DIR uses an existing build folder (configured with
#   -DQUORVEL_BUILD_BENCH=ON) instead of building build-release; QUORVEL_BENCH_SERVER=BINARY
#   measures another server binary (an older build, or one on another allocator).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/pg.sh
source bench/lib/build.sh
source bench/lib/server.sh

bench_release_build quorvel-server server_memory

server_binary=${QUORVEL_BENCH_SERVER:-$build/quorvel-server}
trap bench_stop_server EXIT
# The login quota is raised so that every login of a burst is served.
bench_start_server "$server_binary" "[auth]
login_per_minute = 100000"

echo "server: $server_binary, $(nproc) processors"
"$build/bench/server_memory" "$bench_server_pid" "$bench_http_port"
